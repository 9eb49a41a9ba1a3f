/*
 * Hashes the keys as one stream with OpenSSL's SHA-1, so where the input is split does not change
 * the digest, then writes each digest byte as two lower-case hex digits.
 */
#include "control/utils/hashing.h"

#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

namespace utils {

std::string HashString(const std::vector<std::string_view>& keys) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr);
  for (auto key : keys) EVP_DigestUpdate(md.get(), key.data(), key.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", digest[i]);
  return out;
}

}  // namespace utils
