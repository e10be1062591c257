#include "vesk/internal/record_codec.h"

#include <limits>
#include <msgpack.hpp>

namespace vesk::internal {

namespace {

// ---- writing ----

void putBigEndian(std::string* out, uint64_t v, int bytes) {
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
    return Error::New("msgpack: string too long");
  }
  out->append(s);
  return {};
}

void putInt(std::string* out, int64_t v) {
  const uint64_t bits = static_cast<uint64_t>(v);
  if (v >= -32 && v <= 127) {
    out->push_back(static_cast<char>(bits & 0xff));
  } else if (v >= -128 && v <= -33) {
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
    return Error::New("msgpack: list too long");
  }
  return {};
}

Error putEntry(std::string* out, const SongEntry* entry) {
  if (entry == nullptr) {
    putNil(out);
    return {};
  }
  out->push_back(static_cast<char>(0x82));
  putStr(out, "HasLyric");
  out->push_back(static_cast<char>(entry->HasLyric ? 0xc3 : 0xc2));
  putStr(out, "Title");
  return putStr(out, entry->Title);
}

// ---- reading ----

using msgpack::object;

// Strings are referenced in place instead of being copied into the unpacker's
// zone: the page is then copied once, into the record.
bool referenceStrings(msgpack::type::object_type type, std::size_t, void*) {
  return type == msgpack::type::STR || type == msgpack::type::BIN;
}

// Every container element takes at least one input byte, so bounding counts by
// the input size keeps a lying length header from driving an allocation.
msgpack::unpack_limit limitFor(std::size_t size) {
  return msgpack::unpack_limit(size, size, size, size, size, 512);
}

// Parses one MessagePack value; trailing bytes are ignored.
Error parse(std::string_view in, msgpack::object_handle* handle) {
  try {
    std::size_t offset = 0;
    bool referenced = false;
    *handle = msgpack::unpack(in.data(), in.size(), offset, referenced, referenceStrings, nullptr,
                              limitFor(in.size()));
  } catch (const std::exception& e) {
    return Error::New(std::string("msgpack decode error: ") + e.what());
  }
  return {};
}

Error wrongKind(std::string_view field, std::string_view want) {
  return Error::New("msgpack decode error: " + std::string(field) + ": expected " +
                    std::string(want));
}

bool isText(const object& o) {
  return o.type == msgpack::type::STR || o.type == msgpack::type::BIN;
}

std::string_view textOf(const object& o) {
  return o.type == msgpack::type::STR ? std::string_view(o.via.str.ptr, o.via.str.size)
                                      : std::string_view(o.via.bin.ptr, o.via.bin.size);
}

Error readText(const object& o, std::string_view field, std::string* out) {
  if (o.type == msgpack::type::NIL) {
    out->clear();
  } else if (isText(o)) {
    out->assign(textOf(o));
  } else {
    return wrongKind(field, "string");
  }
  return {};
}

Error readInt(const object& o, std::string_view field, int64_t* out) {
  switch (o.type) {
    case msgpack::type::NIL:
      *out = 0;
      return {};
    case msgpack::type::POSITIVE_INTEGER:
      if (o.via.u64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Error::New("msgpack decode error: " + std::string(field) +
                          ": integer overflows int64");
      }
      *out = static_cast<int64_t>(o.via.u64);
      return {};
    case msgpack::type::NEGATIVE_INTEGER:
      *out = o.via.i64;
      return {};
    default:
      return wrongKind(field, "integer");
  }
}

Error readBool(const object& o, std::string_view field, bool* out) {
  if (o.type == msgpack::type::NIL) {
    *out = false;
  } else if (o.type == msgpack::type::BOOLEAN) {
    *out = o.via.boolean;
  } else if (o.type == msgpack::type::POSITIVE_INTEGER && o.via.u64 <= 1) {
    *out = o.via.u64 == 1;
  } else {
    return wrongKind(field, "bool");
  }
  return {};
}

// Calls visit(key, value) for each pair of a map whose key is text; other keys
// name no field and are skipped. A nil record is an empty map.
template <typename Visit>
Error forEachField(const object& o, std::string_view record, Visit visit) {
  if (o.type == msgpack::type::NIL) return {};
  if (o.type != msgpack::type::MAP) return wrongKind(record, "map");
  for (uint32_t i = 0; i < o.via.map.size; i++) {
    const msgpack::object_kv& kv = o.via.map.ptr[i];
    if (!isText(kv.key)) continue;
    if (Error err = visit(textOf(kv.key), kv.val)) return err;
  }
  return {};
}

Error readEntry(const object& o, SongEntry* entry) {
  return forEachField(o, "SongEntry", [entry](std::string_view key, const object& val) -> Error {
    if (key == "Title") return readText(val, "Title", &entry->Title);
    if (key == "HasLyric") return readBool(val, "HasLyric", &entry->HasLyric);
    return {};
  });
}

Error readEntries(const object& o, Song* song) {
  if (o.type == msgpack::type::NIL) {
    song->Entries.reset();
    return {};
  }
  if (o.type != msgpack::type::ARRAY) return wrongKind("Entries", "array");
  song->Entries.emplace();
  song->Entries->reserve(o.via.array.size);
  for (uint32_t i = 0; i < o.via.array.size; i++) {
    const object& item = o.via.array.ptr[i];
    if (item.type == msgpack::type::NIL) {
      song->Entries->push_back(nullptr);
      continue;
    }
    auto entry = std::make_unique<SongEntry>();
    Error err = readEntry(item, entry.get());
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
  putStr(out, "Entries");
  if (!song.Entries) {
    putNil(out);
  } else {
    if (Error err = putArrayHeader(out, song.Entries->size())) return err;
    for (const auto& entry : *song.Entries) {
      if (Error err = putEntry(out, entry.get())) return err;
    }
  }
  putStr(out, "HTML");
  if (!song.HTML) {
    putNil(out);
  } else if (Error err = putStr(out, *song.HTML)) {
    return err;
  }
  putStr(out, "Received");
  putInt(out, song.Received);
  return {};
}

Error EncodeLyric(const SongLyric& lyric, std::string* out) {
  out->push_back(static_cast<char>(0x81));
  putStr(out, "Body");
  return putStr(out, lyric.Body);
}

Error DecodeInt(std::string_view in, int64_t* v) {
  *v = 0;
  msgpack::object_handle handle;
  if (Error err = parse(in, &handle)) return err;
  const object& o = handle.get();
  if (o.type == msgpack::type::NIL) return {};
  return readInt(o, "local-max-id", v);
}

Error DecodeSong(std::string_view in, Song* song) {
  msgpack::object_handle handle;
  if (Error err = parse(in, &handle)) return err;
  return forEachField(handle.get(), "Song",
                      [song](std::string_view key, const object& val) -> Error {
                        if (key == "Entries") return readEntries(val, song);
                        if (key == "Received") return readInt(val, "Received", &song->Received);
                        if (key == "HTML") {
                          if (val.type == msgpack::type::NIL) {
                            song->HTML.reset();
                          } else if (isText(val)) {
                            song->HTML.emplace(textOf(val));
                          } else {
                            return wrongKind("HTML", "string");
                          }
                        }
                        return {};
                      });
}

Error DecodeLyric(std::string_view in, SongLyric* lyric) {
  msgpack::object_handle handle;
  if (Error err = parse(in, &handle)) return err;
  return forEachField(handle.get(), "SongLyric",
                      [lyric](std::string_view key, const object& val) -> Error {
                        if (key == "Body") return readText(val, "Body", &lyric->Body);
                        return {};
                      });
}

}  // namespace vesk::internal
