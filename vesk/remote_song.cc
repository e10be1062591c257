// The archive's read of one song from the remote site, over the HTTP client
// of remote.cc.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "text/utf8.h"
#include "vesk/page_encoding.h"
#include "vesk/remote.h"
#include "vesk/song.h"
#include "vesk/vesk.h"

namespace vesk {

namespace {

// Whether `html` is valid UTF-8 without U+FFFD, which decoding puts in
// place of each sequence of the page's encoding that it cannot read.
bool decodedWhole(std::string_view html) {
  while (!html.empty()) {
    char32_t rune = 0;
    html.remove_prefix(kelo::DecodeRune(html, &rune));
    if (rune == kelo::kInvalidRune || rune == 0xFFFD) return false;
  }
  return true;
}

}  // namespace

std::string Vesk::SongUrl(int64_t n) const {
  char page[64];
  std::snprintf(page, sizeof page, "songlist.php?key=no%%3A%" PRId64, n);
  return remoteBase_ + page;
}

Error Vesk::GetSongFromRemote(int64_t n, std::unique_ptr<Song>* song) {
  return GetSongFromRemote(n, RemoteOptions{}, song, nullptr);
}

Error Vesk::GetSongFromRemote(int64_t n, const RemoteOptions& options, std::unique_ptr<Song>* song,
                              RemoteReply* reply) {
  HttpClient client;
  return GetSongFromRemote(n, client, options, song, reply);
}

Error Vesk::GetSongFromRemote(int64_t n, HttpClient& client, const RemoteOptions& options,
                              std::unique_ptr<Song>* song, RemoteReply* reply) {
  song->reset();
  RemoteReply ownReply;
  if (reply == nullptr) reply = &ownReply;
  *reply = RemoteReply{};
  // Without a base the address would be taken for a host name of its own.
  if (remoteBase_.empty()) {
    return Error::New(Error::Kind::kInvalidArgument, "remote base address is not set");
  }

  std::string body;
  int64_t received = 0;
  if (Error err = client.Get(SongUrl(n), options, &body, reply, &received)) return err;

  auto fetched = std::make_unique<Song>(n, this);
  fetched->Received = received;
  // What the page was read as matters only for one whose text did not come
  // out whole; its declaration lies in its first bytes.
  const std::string head = body.substr(0, 1024);
  fetched->HTML = PageAsUTF8(std::move(body), reply->contentType);
  if (!decodedWhole(*fetched->HTML)) reply->pageEncoding = PageEncodingOf(head, reply->contentType);
  *song = std::move(fetched);
  return {};
}

}  // namespace vesk
