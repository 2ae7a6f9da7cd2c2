// The launcher's log (Launcher.log beside MIVORA.ini), apart from the file: what one line says, when
// the file is moved aside, and what never reaches it. The writer is journal/launcher_log_win.h.
//
// A line: "2026-12-18T09:30:05.123Z download failed: <reason>", UTF-8, ending in "\r\n". The reason
// comes from other parties (an FTP server's reply, Windows' error texts): it is kept to one line and
// to kMaxReasonBytes, and every secret the launcher holds is taken out of it before it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mivora {

// Past this size the log becomes Launcher.log.1 (the one old file kept) and a new one starts.
constexpr std::uint64_t kMaxLogBytes = 256 * 1024;
// A reason longer than this is cut; a whole line always fits well inside kMaxLogBytes.
constexpr std::size_t kMaxReasonBytes = 1024;
// What stands in the log where a secret was.
constexpr std::string_view kRedacted = "[hidden]";

struct LogTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// One line of the log, "\r\n" included. `step` and `outcome` are the launcher's own words; `reason`
// may be empty. Control characters in the reason (an FTP reply's line ends) become spaces, and each
// non-empty secret is replaced by kRedacted, before the reason is cut to kMaxReasonBytes (never
// inside a UTF-8 character).
std::string FormatLogLine(const LogTime& time, std::string_view step, std::string_view outcome, std::string_view reason,
                          const std::vector<std::string>& secrets);

// `text` with every occurrence of each non-empty secret replaced by kRedacted.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);

// True when a log of `currentBytes` must be moved aside before a line of `lineBytes` is added: the
// file would pass kMaxLogBytes. An empty file is never moved, whatever the line.
bool LogNeedsRotation(std::uint64_t currentBytes, std::size_t lineBytes);

}  // namespace mivora
