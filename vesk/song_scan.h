// Reading many songs in one pass over the store, in key order, rather than
// one read per song number: for filling a cache of the whole archive.
//
// Thread-safety: a scan uses only its own state and the store's Scan, which
// is safe beside any other use of the store.
#ifndef VESK_SONG_SCAN_H_
#define VESK_SONG_SCAN_H_

#include <cstdint>
#include <functional>

#include "vesk/error.h"
#include "vesk/kvs.h"

namespace vesk {

class Vesk;

// Called by ScanSongs with a song number and a handle over that song's
// records alone; returns false to end the scan. The handle is valid during
// the call only.
using SongScanVisit = std::function<bool(int64_t n, Vesk* song)>;

// Calls `visit` once for each song from `first` to `last` that has a song
// record, in the byte order of its key (so not in numeric order), with a
// handle over a copy of that song's records: its song record and its lyric
// records. GetSong(n) on that handle, and GetLyric of the entries it gives,
// return exactly what they return on the whole store, errors included, so
// what is read through it is what reading song n on its own would give.
// Songs without a record are not visited; they read as not found.
// Returns no error when the scan ended or `visit` ended it; the store's
// error (ErrKVSScanUnsupported from a store that cannot be read in key
// order) otherwise.
Error ScanSongs(KVS* kvs, int64_t first, int64_t last, const SongScanVisit& visit);

}  // namespace vesk

#endif  // VESK_SONG_SCAN_H_
