// The install options of the benchmark package built by bench::MakeTree: an agent whose
// executable is bin/agent.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <string>

namespace bench {

inline google::protobuf::Struct PackageOptions(const std::string& version = "1.0") {
  google::protobuf::Struct s;
  auto& f = *s.mutable_fields();
  f["agent"].set_string_value("bench");
  f["arch"].set_string_value("amd64");
  f["os"].set_string_value("linux");
  f["binary"].set_string_value("agent");
  f["type"].set_string_value("probe");
  f["version"].set_string_value(version);
  auto* path = f["path"].mutable_list_value();
  path->add_values()->set_string_value("bin");
  path->add_values()->set_string_value("agent");
  return s;
}

}  // namespace bench
