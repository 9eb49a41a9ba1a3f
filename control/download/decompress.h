#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "control/utils/error.h"

namespace download {

// Unpacks agent packages into their package root.
class Decompressor {
 public:
  virtual ~Decompressor() = default;

  // Unpacks the archive at `source` into the existing folder `destination`, entry by entry;
  // `compress_type` is an archive kind of setup::CompressedTypes ("x-gzip" or "zip"). The
  // archive itself stays where it is.
  //
  // Every entry's path is checked to lie beneath `destination` before anything is made for it,
  // and is created by walking the tree from `destination` without following symbolic links, so
  // neither a hostile name nor a link already on disk can place a file elsewhere. Files get at
  // most the read, write and execute bits of their entry; links and special files are refused
  // in tar archives and written as plain files holding the entry's bytes from zip archives.
  //
  // Errors: ErrDecompressionInProgress while another call works on the same `source`,
  // "compression type %s is not suported", "%s is an illegal filepath", the tar texts
  // ("error while opening source: %s", "error setting new reader: %s", "error reading next
  // entry: %s", "error creating sub-directory: %s", "error creating destination file: %s",
  // "error copying content into destination file: %s", "error granting permissions over
  // destination file: %s", "decompressing: uknown type: %v in %v") and, for zip, the
  // underlying error's own text. Entries written before a failure stay. Thread-safe.
  [[nodiscard]] virtual utils::Result<void> Decompress(const std::string& source,
                                                       const std::string& destination,
                                                       std::string_view compress_type) = 0;
};

std::shared_ptr<Decompressor> NewDecompressor();

}  // namespace download
