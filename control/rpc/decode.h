#pragma once

#include <string_view>

#include "agency/agency.pb.h"
#include "control/utils/error.h"

namespace rpc {

// Decodes one ControlCommand from its wire bytes with the controller's own strict rules, which
// the stock protobuf parser does not follow: a known field with the wrong wire type, tag 0, an
// end-group marker, an overlong varint, a negative length or a truncated field fail with the
// decoding texts of the protocol ("proto: wrong wireType = 2 for field AgentId", "unexpected
// EOF", ...), while strings are taken as bytes without a UTF-8 check. Unknown fields are
// skipped; a repeated oneof member replaces the earlier one.
[[nodiscard]] utils::Result<agency::ControlCommand> DecodeControlCommand(std::string_view data);

}  // namespace rpc
