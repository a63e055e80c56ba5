// The service's local zone. With TZ set, the C library reads it as always.
// With TZ unset (as under systemd) the zone is the host's /etc/localtime,
// which the C library would open itself, waiting for ever on a FIFO, and
// would not read again after a change. Here the file is read without
// waiting, checked to be a zone file, and handed to the C library as a
// private copy (TZ then names that copy, for this process alone); an
// unreadable file leaves the zone UTC with a stated error. followLocalZone
// reads it again whenever it is replaced, rewritten or relinked.
#ifndef NOCTWAKE_ZONE_LOCAL_ZONE_H_
#define NOCTWAKE_ZONE_LOCAL_ZONE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace noctwake {

// To call first in main, before any other thread starts: it may set TZ.
// file is the zone's file when TZ is unset.
void initLocalZone(const std::string& file = "/etc/localtime");

// What TZ held when the process started; nullopt when it was unset.
std::optional<std::string> startTZ();

// True while TZ is the service's own (a copy of the file, or UTC): an
// outside program gets the service's environment without it, and reads the
// host's zone itself.
bool zoneSetsTZ();

// Why the zone is UTC rather than the file's ("read /etc/localtime: not a
// regular file"); empty when the file read, when it is absent (UTC, as the
// C library takes it) and with TZ set.
std::string localZoneError();

// Counts the changes of the zone in effect (another file's bytes, or UTC in
// their place): a reader that placed instants by wall times places them
// again when it moves.
uint64_t localZoneGeneration();

// Reads the file again and puts what it holds in effect.
void reloadLocalZone();

// Starts the thread that watches the file (inotify) and reloads it after
// every change. Does nothing with TZ set.
void followLocalZone();

// The first check of a zone file: the TZif header and the sizes it
// announces. An empty error when the bytes can be a zone file.
std::string zoneFileProblem(std::string_view bytes);

}  // namespace noctwake

#endif  // NOCTWAKE_ZONE_LOCAL_ZONE_H_
