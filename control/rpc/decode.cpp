/*
 * Decodes a ControlCommand by hand from protobuf wire bytes. Reader walks one byte range with
 * signed 64-bit positions, reading varints and length prefixes and skipping unknown fields.
 * Message wraps a Reader with a cursor, reads tags, checks wire types and turns known fields into
 * values. Each message type has a decoder that loops over Next, switches on the field number and
 * hands any other field to Message::Skip. Nested messages pass as byte views to the next decoder,
 * whose Message starts again at 0. Every failure throws DecodeError, and only DecodeControlCommand
 * catches it, turning it into a failed Result.
 */
#include "control/rpc/decode.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

namespace rpc {
namespace {

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;

// A decoding failure, carried out of the nested readers and turned into an Error at the top.
struct DecodeError {
  std::string text;
};

// The tests and the runner's log lines compare these texts verbatim, so they must stay byte for
// byte as they are.
constexpr const char* kOverflow = "proto: integer overflow";
constexpr const char* kNegativeLength = "proto: negative length found during unmarshaling";
constexpr const char* kEndOfGroup = "proto: unexpected end of group";
constexpr const char* kEof = "unexpected EOF";

[[noreturn]] void Throw(std::string text) { throw DecodeError{std::move(text)}; }

// Positions are signed 64-bit, like the lengths read from the wire, so that the overflow rules
// of the protocol (a length that runs past the end of the address space is "negative") hold.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::int64_t end) : data_(data), end_(end) {}

  // Reads a base-128 varint at i, low group first, and leaves i just past it. Ten bytes cover
  // shifts 0 to 63. After ten bytes with the continuation bit set, as in ten 0x80 bytes followed
  // by 0x01, the shift reaches 70 and the read fails with overflow before the eleventh byte is
  // touched.
  std::uint64_t Varint(std::int64_t& i) const {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift >= 64) Throw(kOverflow);
      if (i >= end_) Throw(kEof);
      std::uint8_t b = data_[i++];
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    return v;
  }

  // A length prefix; returns the end of the field.
  std::int64_t Length(std::int64_t& i) const {
    // A varint of 2^63 or more turns negative here. Nine 0xFF bytes followed by 0x01 give 2^64-1,
    // which reads as -1 and is reported as a negative length.
    auto len = static_cast<std::int64_t>(Varint(i));
    if (len < 0) Throw(kNegativeLength);
    // The check is written as a subtraction so that i + len cannot overflow. A length that would
    // run past the largest position gets the same negative-length text.
    if (len > std::numeric_limits<std::int64_t>::max() - i) Throw(kNegativeLength);
    std::int64_t post = i + len;
    // Checks against end_, so the returned end always lies inside this reader's bytes and Bytes(i,
    // post) stays in range.
    if (post > end_) Throw(kEof);
    return post;
  }

  // Has no bounds check of its own. Callers pass from <= to <= End(), as Length guarantees.
  std::string_view Bytes(std::int64_t from, std::int64_t to) const {
    return {reinterpret_cast<const char*>(data_ + from), static_cast<std::size_t>(to - from)};
  }

  // Skips one unknown field starting at its tag (groups included) and returns its size.
  std::int64_t Skip(std::int64_t start, std::int64_t limit) const {
    // Walks the input tag by tag from start. A start group (3) raises depth and an end group (4)
    // lowers it, so a group and everything nested in it is skipped as one field. Returns as soon
    // as depth is back at 0.
    std::int64_t i = start;
    int depth = 0;
    while (i < end_) {
      std::uint64_t wire = Varint(i);
      int wire_type = static_cast<int>(wire & 0x7);
      switch (wire_type) {
        case 0:
          // Consumes a varint without keeping its value, with the same ten-byte limit as Varint.
          for (unsigned shift = 0;; shift += 7) {
            if (shift >= 64) Throw(kOverflow);
            if (i >= end_) Throw(kEof);
            if (data_[i++] < 0x80) break;
          }
          break;
        case 1:
          // Fixed widths are added without a bounds check here. An overrun is caught by the limit
          // check below, or by the loop ending while a group is still open.
          i += 8;
          break;
        case 2: {
          auto len = static_cast<std::int64_t>(Varint(i));
          if (len < 0) Throw(kNegativeLength);
          if (len > std::numeric_limits<std::int64_t>::max() - i) Throw(kNegativeLength);
          // After the two checks len is non-negative and i + len fits in int64, though it may
          // still lie beyond end_.
          i += len;
          break;
        }
        case 3:
          ++depth;
          break;
        case 4:
          // An end group with no open group, as when the skipped field itself starts with wire
          // type 4.
          if (depth == 0) Throw(kEndOfGroup);
          --depth;
          break;
        case 5:
          i += 4;
          break;
        default:
          Throw(fmt::format("proto: illegal wireType {}", wire_type));
      }
      // Reached only once a whole field, group included, has been passed. Inside a group the loop
      // goes on to the next inner tag.
      if (depth == 0) {
        // Catches a fixed-width or length-delimited field that claims more bytes than remain, e.g.
        // wire type 1 with only 3 bytes left.
        if (i > limit) Throw(kEof);
        return i - start;
      }
    }
    // Reached when the bytes end inside an open group, e.g. a start group followed by a single
    // varint field and nothing else.
    Throw(kEof);
  }

  std::int64_t End() const { return end_; }
  std::uint8_t Byte(std::int64_t i) const { return data_[i]; }

 private:
  const std::uint8_t* data_;
  std::int64_t end_;
};

// field is the tag varint shifted right by 3, and wire_type is its low 3 bits. Tag byte 0x1A gives
// field 3, wire type 2.
struct Tag {
  std::int32_t field;
  int wire_type;
};

// One message's bytes with a cursor; nested messages get a reader of their own.
class Message {
 public:
  // Reader keeps only a pointer into bytes, and name_ keeps the name pointer, so both must outlive
  // the Message. Every caller passes a string literal as the name.
  Message(std::string_view bytes, const char* name)
      : r_(reinterpret_cast<const std::uint8_t*>(bytes.data()),
           static_cast<std::int64_t>(bytes.size())),
        name_(name) {}

  bool More() const { return i_ < r_.End(); }

  // Reads a field tag and applies the rules shared by every message.
  Tag Next() {
    // The start of the tag is recorded first so that Skip can reread the whole field from its tag.
    pre_ = i_;
    std::uint64_t wire = r_.Varint(i_);
    Tag tag{static_cast<std::int32_t>(wire >> 3), static_cast<int>(wire & 0x7)};
    // This is checked before the field number, so end-group tags get this text whatever their
    // field.
    if (tag.wire_type == 4) {
      Throw(fmt::format("proto: {}: wiretype end group for non-group", name_));
    }
    // Rejects tag 0 and any tag whose field number, after narrowing to int32, is zero or negative.
    if (tag.field <= 0) {
      Throw(fmt::format("proto: {}: illegal tag {} (wire type {})", name_, tag.field,
                        tag.wire_type));
    }
    return tag;
  }

  static void Expect(const Tag& tag, int wire_type, const char* field) {
    // The wire types used here are 0 for varint, 1 for fixed 64-bit and 2 for length-delimited.
    // field is only the name printed in the error, e.g. AgentId.
    if (tag.wire_type != wire_type) {
      Throw(fmt::format("proto: wrong wireType = {} for field {}", tag.wire_type, field));
    }
  }

  std::uint64_t Varint(const Tag& tag, const char* field) {
    Expect(tag, 0, field);
    return r_.Varint(i_);
  }

  // The returned view points into this message's bytes and is valid only as long as they are. The
  // cursor moves past the field.
  std::string_view Delimited(const Tag& tag, const char* field) {
    Expect(tag, 2, field);
    std::int64_t end = r_.Length(i_);
    std::string_view bytes = r_.Bytes(i_, end);
    i_ = end;
    return bytes;
  }

  double Fixed64(const Tag& tag, const char* field) {
    Expect(tag, 1, field);
    // Checks that all eight bytes exist before reading any of them.
    if (i_ + 8 > r_.End()) Throw(kEof);
    std::uint64_t bits = 0;
    // Assembles the value little-endian: the byte at i_+7 ends up most significant. Bytes 00 00 00
    // 00 00 00 F0 3F give 0x3FF0000000000000, which is 1.0.
    for (int k = 7; k >= 0; --k) bits = (bits << 8) | r_.Byte(i_ + k);
    i_ += 8;
    return std::bit_cast<double>(bits);
  }

  // Skips the field whose tag was read last.
  void Skip() { i_ = pre_ + r_.Skip(pre_, r_.End()); }

  // Map entries are read without the message rules: any field but key (1) and value (2), or
  // one of those with another wire type, is skipped like an unknown field.
  Reader& Raw() { return r_; }
  // Raw and Pos hand out references, so a map entry reader moves this Message's cursor directly
  // and More sees its progress.
  std::int64_t& Pos() { return i_; }

 private:
  Reader r_;
  const char* name_;
  // i_ is the next unread byte; pre_ is where the last tag read by Next began.
  std::int64_t i_ = 0;
  std::int64_t pre_ = 0;
};

// Declared ahead of use because Value, Struct and ListValue decode each other recursively.
void DecodeStruct(std::string_view bytes, Struct& out);
void DecodeListValue(std::string_view bytes, ListValue& out);

// Each known field sets the Value's kind, and a later one replaces an earlier one. Struct and list
// members are decoded into a fresh local first, so a repeated struct_value replaces the earlier
// struct instead of merging into it.
void DecodeValue(std::string_view bytes, Value& out) {
  Message m(bytes, "Value");
  while (m.More()) {
    Tag tag = m.Next();
    switch (tag.field) {
      case 1:
        // The varint is narrowed to int32 before the cast to the enum.
        out.set_null_value(
            static_cast<google::protobuf::NullValue>(static_cast<std::int32_t>(m.Varint(tag, "NullValue"))));
        break;
      case 2:
        out.set_number_value(m.Fixed64(tag, "NumberValue"));
        break;
      case 3:
        out.set_string_value(std::string(m.Delimited(tag, "StringValue")));
        break;
      case 4:
        // Any non-zero varint counts as true.
        out.set_bool_value(m.Varint(tag, "BoolValue") != 0);
        break;
      case 5: {
        Struct s;
        DecodeStruct(m.Delimited(tag, "StructValue"), s);
        *out.mutable_struct_value() = std::move(s);
        break;
      }
      case 6: {
        ListValue l;
        DecodeListValue(m.Delimited(tag, "ListValue"), l);
        *out.mutable_list_value() = std::move(l);
        break;
      }
      default:
        m.Skip();
    }
  }
}

// Each values field appends one element, so order on the wire is kept and duplicates stay.
void DecodeListValue(std::string_view bytes, ListValue& out) {
  Message m(bytes, "ListValue");
  while (m.More()) {
    Tag tag = m.Next();
    if (tag.field == 1) {
      DecodeValue(m.Delimited(tag, "Values"), *out.add_values());
    } else {
      m.Skip();
    }
  }
}

// Reads one map entry with the raw reader, skipping the tag checks of Next: a stray end group goes
// to Reader::Skip and fails with its unexpected-end-of-group text. Within the entry a later key or
// value replaces an earlier one. The pair is stored only after the entry has been read to its end,
// and a key that is already in out is overwritten.
void DecodeFieldsEntry(std::string_view bytes, Struct& out) {
  Message m(bytes, "Struct");
  Reader& r = m.Raw();
  std::int64_t& i = m.Pos();
  std::string key;
  Value value;
  while (m.More()) {
    std::int64_t pre = i;
    std::uint64_t wire = r.Varint(i);
    auto field = static_cast<std::int32_t>(wire >> 3);
    int wire_type = static_cast<int>(wire & 0x7);
    if (field == 1 && wire_type == 2) {
      std::int64_t end = r.Length(i);
      key.assign(r.Bytes(i, end));
      i = end;
    } else if (field == 2 && wire_type == 2) {
      std::int64_t end = r.Length(i);
      // Cleared because DecodeValue only sets what it reads, so without this a second value field
      // would merge with the first.
      value.Clear();
      DecodeValue(r.Bytes(i, end), value);
      i = end;
    } else {
      // Skips from the tag's own start, the same way Message::Skip does.
      i = pre + r.Skip(pre, r.End());
    }
  }
  (*out.mutable_fields())[key] = std::move(value);
}

// Each fields entry is added to out, so entries from several Struct bodies decoded into the same
// out end up together.
void DecodeStruct(std::string_view bytes, Struct& out) {
  Message m(bytes, "Struct");
  while (m.More()) {
    Tag tag = m.Next();
    if (tag.field == 1) {
      DecodeFieldsEntry(m.Delimited(tag, "Fields"), out);
    } else {
      m.Skip();
    }
  }
}

// The four requests that carry only an agent id.
template <class Request>
void DecodeIdRequest(std::string_view bytes, const char* name, Request& out) {
  // name is the message name printed in tag errors, e.g. StopRequest. A repeated AgentId keeps the
  // last value.
  Message m(bytes, name);
  while (m.More()) {
    Tag tag = m.Next();
    if (tag.field == 1) {
      out.set_agentid(m.Varint(tag, "AgentId"));
    } else {
      m.Skip();
    }
  }
}

// The url is copied as raw bytes with no UTF-8 check, so a byte such as 0xFF is kept as it is.
void DecodeInstall(std::string_view bytes, agency::InstallRequest& out) {
  Message m(bytes, "InstallRequest");
  while (m.More()) {
    Tag tag = m.Next();
    switch (tag.field) {
      case 1:
        out.set_agentid(m.Varint(tag, "AgentId"));
        break;
      case 2:
        out.set_url(std::string(m.Delimited(tag, "Url")));
        break;
      case 3:
        // A repeated options field merges into the earlier one.
        DecodeStruct(m.Delimited(tag, "Options"), *out.mutable_options());
        break;
      default:
        m.Skip();
    }
  }
}

// As in DecodeInstall, a repeated field keeps its last value and the configuration bytes are not
// checked as UTF-8.
void DecodeStart(std::string_view bytes, agency::StartRequest& out) {
  Message m(bytes, "StartRequest");
  while (m.More()) {
    Tag tag = m.Next();
    switch (tag.field) {
      case 1:
        out.set_agentid(m.Varint(tag, "AgentId"));
        break;
      case 2:
        out.set_configuration(std::string(m.Delimited(tag, "Configuration")));
        break;
      default:
        m.Skip();
    }
  }
}

}  // namespace

// Each oneof member is decoded into a fresh local and then moved in, which drops whatever member
// was set before. The first failure at any depth ends decoding, and its text becomes the Error's
// message.
utils::Result<agency::ControlCommand> DecodeControlCommand(std::string_view data) {
  agency::ControlCommand cmd;
  try {
    Message m(data, "ControlCommand");
    while (m.More()) {
      Tag tag = m.Next();
      // A oneof member replaces whatever member came before it, even the same one.
      switch (tag.field) {
        case 1: {
          agency::InstallRequest v;
          DecodeInstall(m.Delimited(tag, "Install"), v);
          *cmd.mutable_install() = std::move(v);
          break;
        }
        case 2: {
          agency::StartRequest v;
          DecodeStart(m.Delimited(tag, "Start"), v);
          *cmd.mutable_start() = std::move(v);
          break;
        }
        case 3: {
          agency::StatusRequest v;
          DecodeIdRequest(m.Delimited(tag, "Status"), "StatusRequest", v);
          *cmd.mutable_status() = std::move(v);
          break;
        }
        case 4: {
          agency::LogsRequest v;
          DecodeIdRequest(m.Delimited(tag, "Logs"), "LogsRequest", v);
          *cmd.mutable_logs() = std::move(v);
          break;
        }
        case 5: {
          agency::StopRequest v;
          DecodeIdRequest(m.Delimited(tag, "Stop"), "StopRequest", v);
          *cmd.mutable_stop() = std::move(v);
          break;
        }
        case 6: {
          agency::DeleteRequest v;
          DecodeIdRequest(m.Delimited(tag, "Delete"), "DeleteRequest", v);
          *cmd.mutable_delete_() = std::move(v);
          break;
        }
        default:
          m.Skip();
      }
    }
  } catch (const DecodeError& e) {
    // Any part of cmd filled before the failure is discarded along with it.
    return utils::Fail(utils::Error(e.text));
  }
  return cmd;
}

}  // namespace rpc
