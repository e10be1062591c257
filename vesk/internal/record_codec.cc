#include "vesk/internal/record_codec.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace vesk::internal {

namespace {

// ---- writing ----

void putBigEndian(std::string* out, uint64_t v, int bytes) {
  // Most significant byte first: with two bytes the shifts are 8 and 0. Bits above the width are
  // dropped, which lets putInt pass a negative number already extended to 64 bits.
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

Error putStr(std::string* out, std::string_view s) {
  const size_t n = s.size();
  if (n < 32) {
    out->push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xffff) {
    out->push_back(static_cast<char>(0xda));
    putBigEndian(out, n, 2);
  } else if (n <= 0xffffffff) {
    out->push_back(static_cast<char>(0xdb));
    putBigEndian(out, n, 4);
  } else {
    return Error::New(Error::Kind::kTooLarge, "msgpack: string too long");
  }
  out->append(s);
  return {};
}

// One of the records' own field names, all far below putStr's limit: never refused.
void putKey(std::string* out, std::string_view key) { (void)putStr(out, key); }

void putInt(std::string* out, int64_t v) {
  // The conversion keeps the two's complement bits, so the low byte of -1 is 0xff and that of -32
  // is 0xe0, which are already their one-byte forms.
  const uint64_t bits = static_cast<uint64_t>(v);
  if (v >= -32 && v <= 127) {
    out->push_back(static_cast<char>(bits & 0xff));
  } else if (v >= -128 && v <= -33) {
    // Only negative numbers need this form, as 0..127 went out above; 128 is past i8 and takes
    // 0xd1.
    out->push_back(static_cast<char>(0xd0));
    putBigEndian(out, bits, 1);
  } else if (v >= -32768 && v <= 32767) {
    out->push_back(static_cast<char>(0xd1));
    putBigEndian(out, bits, 2);
  } else if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    out->push_back(static_cast<char>(0xd2));
    putBigEndian(out, bits, 4);
  } else {
    out->push_back(static_cast<char>(0xd3));
    putBigEndian(out, bits, 8);
  }
}

void putNil(std::string* out) { out->push_back(static_cast<char>(0xc0)); }

Error putArrayHeader(std::string* out, size_t n) {
  if (n < 16) {
    out->push_back(static_cast<char>(0x90 | n));
  } else if (n <= 0xffff) {
    out->push_back(static_cast<char>(0xdc));
    putBigEndian(out, n, 2);
  } else if (n <= 0xffffffff) {
    out->push_back(static_cast<char>(0xdd));
    putBigEndian(out, n, 4);
  } else {
    return Error::New(Error::Kind::kTooLarge, "msgpack: list too long");
  }
  return {};
}

Error putEntry(std::string* out, const SongEntry* entry) {
  if (entry == nullptr) {
    putNil(out);
    return {};
  }
  out->push_back(static_cast<char>(0x82));
  putKey(out, "HasLyric");
  out->push_back(static_cast<char>(entry->HasLyric ? 0xc3 : 0xc2));
  putKey(out, "Title");
  return putStr(out, entry->Title);
}

// ---- reading ----
//
// One pass over the bytes with no tree of the whole value in between: each
// value is read where it stands and copied only into the record's own fields,
// so decoding costs the input plus what the result holds.

enum class Kind { kNil, kBool, kPositive, kNegative, kFloat, kStr, kBin, kExt, kArray, kMap };

// One value as its header gives it. Strings, bin and ext carry their payload;
// an array or a map is followed by its elements, which are read next.
struct Value {
  Kind kind = Kind::kNil;
  bool boolean = false;
  uint64_t positive = 0;   // kPositive (also the signed forms holding a value >= 0)
  int64_t negative = 0;    // kNegative
  // A view into the reader's input, valid only while that buffer lives. The raw bytes of a float
  // land here too.
  std::string_view bytes;  // kStr, kBin, kExt
  uint64_t items = 0;      // kArray: elements; kMap: keys and values
};

// Records nest three levels; the rest only bounds what an unknown key may
// hold, so that a hostile value cannot exhaust the stack.
constexpr int kMaxDepth = 512;

Error decodeError(std::string_view what) {
  return Error::New(Error::Kind::kCorruption, "msgpack decode error: " + std::string(what));
}

Error wrongKind(std::string_view field, std::string_view want) {
  return decodeError(std::string(field) + ": expected " + std::string(want));
}

// A cursor over bytes it does not own. Next does not descend into a container: the caller must
// then read or skip `items` values before anything that follows it. Bytes consumed before an error
// are not given back, so callers stop at the first one.
class Reader {
 public:
  explicit Reader(std::string_view in) : at_(in.data()), end_(in.data() + in.size()) {}

  // Reads the header of the next value (and the payload of a string, bin or
  // ext). A container may not claim more elements than bytes are left, since
  // each takes at least one: a lying count never drives an allocation.
  Error Next(Value* v) {
    uint8_t b = 0;
    if (!byte(&b)) return insufficient();
    *v = Value{};
    // Rising order lets each test use only an upper bound: 0x92 fails the first two and becomes an
    // array of 2. After the 0xe0 test only 0xc0..0xdf remain for the switch.
    if (b <= 0x7f) return positive(b, v);
    if (b <= 0x8f) return container(Kind::kMap, b & 0x0f, v);
    if (b <= 0x9f) return container(Kind::kArray, b & 0x0f, v);
    if (b <= 0xbf) return payload(Kind::kStr, b & 0x1f, v);
    if (b >= 0xe0) return signedValue(static_cast<int8_t>(b), v);
    uint64_t n = 0;
    switch (b) {
      case 0xc0:
        // The reset above already made *v a nil.
        return {};
      case 0xc2:
      case 0xc3:
        v->kind = Kind::kBool;
        v->boolean = b == 0xc3;
        return {};
      case 0xc4:
      case 0xc5:
      case 0xc6:
        // The last digit picks the width of the length: 0xc4, 0xc5 and 0xc6 shift 1 to 1, 2 and 4
        // bytes. The cases below derive their widths the same way.
        if (!bigEndian(1 << (b - 0xc4), &n)) return insufficient();
        return payload(Kind::kBin, n, v);
      case 0xc7:
      case 0xc8:
      case 0xc9:
        if (!bigEndian(1 << (b - 0xc7), &n)) return insufficient();
        return payload(Kind::kExt, n + 1, v);  // the type byte, then the data
      case 0xca:
      case 0xcb:
        // Floats fit no field, but they must be consumed whole so that one under an unknown key
        // can be skipped.
        return payload(Kind::kFloat, b == 0xca ? 4 : 8, v);
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        if (!bigEndian(1 << (b - 0xcc), &n)) return insufficient();
        return positive(n, v);
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const int size = 1 << (b - 0xd0);
        if (!bigEndian(size, &n)) return insufficient();
        // Sign-extend from the form's width.
        const int unused = 64 - 8 * size;
        // For d1 ff 7f, n is 0xff7f and unused is 48: the left shift puts its top bit in the sign
        // position and the right shift fills with ones, giving -129.
        return signedValue(static_cast<int64_t>(n << unused) >> unused, v);
      }
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
        return payload(Kind::kExt, (1u << (b - 0xd4)) + 1, v);
      case 0xd9:
      case 0xda:
      case 0xdb:
        if (!bigEndian(1 << (b - 0xd9), &n)) return insufficient();
        return payload(Kind::kStr, n, v);
      case 0xdc:
      case 0xdd:
        if (!bigEndian(b == 0xdc ? 2 : 4, &n)) return insufficient();
        return container(Kind::kArray, n, v);
      case 0xde:
      case 0xdf:
        if (!bigEndian(b == 0xde ? 2 : 4, &n)) return insufficient();
        return container(Kind::kMap, n, v);
      default:  // 0xc1 is never used
        return decodeError("invalid byte 0xc1");
    }
  }

  // Reads and drops the elements of a container whose header is in `v`,
  // found at nesting `depth`; anything else is already whole.
  Error SkipElements(const Value& v, int depth) {
    // Scalars and empty containers both have zero items, so neither is held to the depth limit.
    if (v.items == 0) return {};
    if (depth >= kMaxDepth) return decodeError("nesting too deep");
    for (uint64_t i = 0; i < v.items; i++) {
      if (Error err = Skip(depth + 1)) return err;
    }
    return {};
  }

  // Reads and drops one whole value found at nesting `depth`.
  Error Skip(int depth) {
    Value v;
    if (Error err = Next(&v)) return err;
    return SkipElements(v, depth);
  }

  size_t Remaining() const { return static_cast<size_t>(end_ - at_); }

 private:
  static Error insufficient() { return decodeError("insufficient bytes"); }

  bool byte(uint8_t* b) {
    if (at_ == end_) return false;
    *b = static_cast<uint8_t>(*at_++);
    return true;
  }

  bool bigEndian(int size, uint64_t* n) {
    if (Remaining() < static_cast<size_t>(size)) return false;
    *n = 0;
    // The cast matters where char is signed: a byte such as 0xff would otherwise widen to all ones
    // and overwrite the bytes read before it.
    for (int i = 0; i < size; i++) *n = *n << 8 | static_cast<uint8_t>(*at_++);
    return true;
  }

  static Error positive(uint64_t n, Value* v) {
    v->kind = Kind::kPositive;
    v->positive = n;
    return {};
  }

  static Error signedValue(int64_t n, Value* v) {
    // A signed form can hold a number that is not negative, as d1 04 d2 holds 1234. Filing it as
    // kPositive lets readInt and readBool ignore which form was used.
    if (n >= 0) return positive(static_cast<uint64_t>(n), v);
    v->kind = Kind::kNegative;
    v->negative = n;
    return {};
  }

  Error payload(Kind kind, uint64_t size, Value* v) {
    // Checked before at_ moves, so the view stays inside the input and the cast to size_t loses
    // nothing.
    if (size > Remaining()) return insufficient();
    v->kind = kind;
    v->bytes = std::string_view(at_, static_cast<size_t>(size));
    at_ += size;
    return {};
  }

  Error container(Kind kind, uint64_t count, Value* v) {
    // The count comes from at most 32 bits, so doubling it cannot wrap: 4294967295 pairs give
    // 8589934590 items.
    const uint64_t items = kind == Kind::kMap ? 2 * count : count;
    if (items > Remaining()) return insufficient();
    v->kind = kind;
    v->items = items;
    return {};
  }

  const char* at_;
  const char* end_;
};

bool isText(const Value& v) { return v.kind == Kind::kStr || v.kind == Kind::kBin; }

// Copies the bytes as they stand, with no check of their encoding. A wrong kind leaves *out as it
// was.
Error readText(const Value& v, std::string_view field, std::string* out) {
  if (v.kind == Kind::kNil) {
    out->clear();
  } else if (isText(v)) {
    out->assign(v.bytes);
  } else {
    return wrongKind(field, "string");
  }
  return {};
}

Error readInt(const Value& v, std::string_view field, int64_t* out) {
  switch (v.kind) {
    case Kind::kNil:
      *out = 0;
      return {};
    case Kind::kPositive:
      // This has to come before the cast, which would turn 2^63, the first value past the limit,
      // into a negative number.
      if (v.positive > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return decodeError(std::string(field) + ": integer overflows int64");
      }
      *out = static_cast<int64_t>(v.positive);
      return {};
    case Kind::kNegative:
      *out = v.negative;
      return {};
    default:
      return wrongKind(field, "integer");
  }
}

// Takes the integers 0 and 1 as well, in any integer form; 2 is an error.
Error readBool(const Value& v, std::string_view field, bool* out) {
  if (v.kind == Kind::kNil) {
    *out = false;
  } else if (v.kind == Kind::kBool) {
    *out = v.boolean;
  } else if (v.kind == Kind::kPositive && v.positive <= 1) {
    *out = v.positive == 1;
  } else {
    return wrongKind(field, "bool");
  }
  return {};
}

// Reads the map whose header is `record`, found at nesting `depth`: for each
// pair whose key is text, field(key, depth of the value) must read the value.
// Other keys name no field and are skipped with their value. A nil record is
// an empty map.
template <typename Field>
Error forEachField(Reader* r, const Value& record, std::string_view name, int depth, Field field) {
  if (record.kind == Kind::kNil) return {};
  if (record.kind != Kind::kMap) return wrongKind(name, "map");
  if (record.items > 0 && depth >= kMaxDepth) return decodeError("nesting too deep");
  for (uint64_t i = 0; i < record.items; i += 2) {
    Value key;
    if (Error err = r->Next(&key)) return err;
    if (isText(key)) {
      // A key that occurs twice reaches the callback twice, so for a stored field the later value
      // replaces the earlier one.
      if (Error err = field(key.bytes, depth + 1)) return err;
      continue;
    }
    // A key may itself be an array or a map. Its elements must be dropped first, because the value
    // starts only after the last of them.
    if (Error err = r->SkipElements(key, depth + 1)) return err;
    if (Error err = r->Skip(depth + 1)) return err;
  }
  return {};
}

Error readEntry(Reader* r, const Value& item, int depth, SongEntry* entry) {
  return forEachField(r, item, "SongEntry", depth,
                      [r, entry](std::string_view key, int valueDepth) -> Error {
                        Value v;
                        if (key == "Title") {
                          if (Error err = r->Next(&v)) return err;
                          return readText(v, "Title", &entry->Title);
                        }
                        if (key == "HasLyric") {
                          if (Error err = r->Next(&v)) return err;
                          return readBool(v, "HasLyric", &entry->HasLyric);
                        }
                        return r->Skip(valueDepth);
                      });
}

Error readEntries(Reader* r, int depth, Song* song) {
  Value list;
  if (Error err = r->Next(&list)) return err;
  if (list.kind == Kind::kNil) {
    // Nil means no list at all. An empty array instead leaves Entries set, with no elements.
    song->Entries.reset();
    return {};
  }
  if (list.kind != Kind::kArray) return wrongKind("Entries", "array");
  if (list.items > 0 && depth >= kMaxDepth) return decodeError("nesting too deep");
  song->Entries.emplace();
  // Next bounded the count by the bytes left.
  song->Entries->reserve(static_cast<size_t>(list.items));
  for (uint64_t i = 0; i < list.items; i++) {
    Value item;
    if (Error err = r->Next(&item)) return err;
    if (item.kind == Kind::kNil) {
      song->Entries->push_back(nullptr);
      continue;
    }
    auto entry = std::make_unique<SongEntry>();
    Error err = readEntry(r, item, depth + 1, entry.get());
    // Stored before err is checked, so that the song keeps whatever fields of this entry were read
    // before the failure.
    song->Entries->push_back(std::move(entry));
    if (err) return err;
  }
  return {};
}

}  // namespace

Error EncodeInt(int64_t v, std::string* out) {
  putInt(out, v);
  return {};
}

Error EncodeSong(const Song& song, std::string* out) {
  out->push_back(static_cast<char>(0x83));
  putKey(out, "Entries");
  if (!song.Entries) {
    putNil(out);
  } else {
    if (Error err = putArrayHeader(out, song.Entries->size())) return err;
    for (const auto& entry : *song.Entries) {
      if (Error err = putEntry(out, entry.get())) return err;
    }
  }
  putKey(out, "HTML");
  if (!song.HTML) {
    putNil(out);
  } else if (Error err = putStr(out, *song.HTML)) {
    return err;
  }
  putKey(out, "Received");
  putInt(out, song.Received);
  return {};
}

Error EncodeLyric(const SongLyric& lyric, std::string* out) {
  out->push_back(static_cast<char>(0x81));
  putKey(out, "Body");
  return putStr(out, lyric.Body);
}

Error DecodeInt(std::string_view in, int64_t* v) {
  *v = 0;
  Reader r(in);
  Value value;
  // Empty input fails here, since there is no header byte to read. Bytes after the first value are
  // not looked at.
  if (Error err = r.Next(&value)) return err;
  return readInt(value, "local-max-id", v);
}

Error DecodeSong(std::string_view in, Song* song, SongRead read) {
  Reader r(in);
  Value record;
  if (Error err = r.Next(&record)) return err;
  // The record counts as depth 1, which puts the Entries array at 2, each entry's map at 3 and the
  // values in it at 4.
  return forEachField(&r, record, "Song", 1,
                      [&r, song, read](std::string_view key, int depth) -> Error {
                        if (key == "Entries") return readEntries(&r, depth, song);
                        // Unknown keys and Entries must leave before the Next below, because Skip
                        // and readEntries each take the value's header themselves.
                        if (key != "Received" && key != "HTML") return r.Skip(depth);
                        Value v;
                        if (Error err = r.Next(&v)) return err;
                        if (key == "Received") return readInt(v, "Received", &song->Received);
                        if (v.kind == Kind::kNil) {
                          song->HTML.reset();
                        } else if (!isText(v)) {
                          return wrongKind("HTML", "string");
                        } else if (read == SongRead::WithPage) {
                          // Copies the page out of the input. Without the page this copy is saved,
                          // although Next has already stepped over the text.
                          song->HTML.emplace(v.bytes);
                        }
                        return {};
                      });
}

Error DecodeLyric(std::string_view in, SongLyric* lyric) {
  Reader r(in);
  Value record;
  if (Error err = r.Next(&record)) return err;
  return forEachField(&r, record, "SongLyric", 1,
                      [&r, lyric](std::string_view key, int depth) -> Error {
                        if (key != "Body") return r.Skip(depth);
                        Value v;
                        if (Error err = r.Next(&v)) return err;
                        // A nil body clears the text, so after reading it looks the same as an
                        // empty string.
                        return readText(v, "Body", &lyric->Body);
                      });
}

}  // namespace vesk::internal
