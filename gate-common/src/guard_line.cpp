#include "gate/guard_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "gate/crash_step.h"
#include "gate/number.h"
#include "gate/process.h"
#include "gate/unique_fd.h"

namespace {

constexpr int READ_SLICE_MS = 50;
constexpr int GUARD_LINE_MAX = GUARD_LINE_CAPACITY - 1;
constexpr int CHANNEL_LINE_MAX = GUARD_CHANNEL_LINE_CAPACITY - 1;
constexpr size_t ANNOUNCEMENT_CAPACITY = 80;

// How old a peer's time may be: the heartbeat period less one, the freshness
// of a CHECK, and the longest silence a CHECK may bridge without a WAIT.
constexpr int64_t PEER_TIME_MAX_AGE_MS = GUARD_HEARTBEAT_MS - 1;
constexpr int64_t CHECK_MAX_AGE_MS = 349;
constexpr int64_t CHECK_MAX_SILENCE_MS = 61999;

constexpr const char* MALFORMED = "malformed_input";

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool is_letter(unsigned char byte) { return byte >= 'A' && byte <= 'Z'; }

const char* end_reason(const char* line, const char* lost_code) {
    if (std::strcmp(line, "ESCAPE") == 0) return "escape";
    if (std::strcmp(line, "LGHOME") == 0) return "lg_home";
    if (std::strcmp(line, "LOST") == 0) return lost_code;
    return MALFORMED;
}

// The time a WAIT or CHECK carries: the decimal rule, a signed 64-bit value,
// at least 1 and not in the future.
bool parse_peer_time(const char* text, int64_t now, int64_t& time_out) {
    uint64_t value = 0;
    if (!parse_decimal_u64(text, std::strlen(text), &value) || value > static_cast<uint64_t>(INT64_MAX))
        return false;
    const auto time = static_cast<int64_t>(value);
    if (time < 1 || time > now) return false;
    time_out = time;
    return true;
}

// Out-of-order or stale times are dropped without an error, so that a
// delayed message can never extend the guard.
void take_wait(GuardChannel& channel, int64_t time, int64_t now) {
    if (time < channel.wait_ms || now - time > PEER_TIME_MAX_AGE_MS) return;
    channel.check_ms = 0;
    channel.ready = true;
    channel.wait_ms = time;
}

void take_check(GuardChannel& channel, int64_t time, int64_t now, int64_t (*clock_ms)()) {
    if (time <= channel.heartbeat_ms || now - time > CHECK_MAX_AGE_MS) return;
    if (channel.wait_ms != 0) {
        const int64_t fresh = clock_ms();
        if (channel.wait_ms < 1 || channel.wait_ms > fresh || fresh - channel.wait_ms > PEER_TIME_MAX_AGE_MS ||
            channel.wait_ms > time)
            return;
    } else if (now - channel.heartbeat_ms > CHECK_MAX_SILENCE_MS) {
        return;
    }
    channel.check_ms = time;
}

const char* take_line(GuardChannel& channel, bool is_controller, int64_t (*clock_ms)()) {
    const char* line = channel.line;
    const int64_t now = clock_ms();
    if (!channel.ready && std::strcmp(line, GUARD_READY_LINE) == 0) {
        if (channel.wait_ms == 0) channel.heartbeat_ms = now;
        channel.ready = true;
        return nullptr;
    }
    if (channel.ready && std::strcmp(line, GUARD_PING_LINE) == 0) {
        if (channel.wait_ms != 0) return nullptr;
        // In extended mode a late PING does not revive an expired heartbeat.
        if (!channel.extended || (channel.heartbeat_ms >= 1 && channel.heartbeat_ms <= now &&
                                  now - channel.heartbeat_ms <= PEER_TIME_MAX_AGE_MS))
            channel.heartbeat_ms = now;
        return nullptr;
    }
    int64_t time = 0;
    if (channel.extended && channel.wait_enabled && starts_with(line, "WAIT ") &&
        (channel.ready || channel.wait_before_ready)) {
        if (!parse_peer_time(line + 5, now, time)) return MALFORMED;
        take_wait(channel, time, now);
        return nullptr;
    }
    if (channel.extended && channel.ready && starts_with(line, "CHECK ")) {
        if (!parse_peer_time(line + 6, now, time)) return MALFORMED;
        take_check(channel, time, now, clock_ms);
        return nullptr;
    }
    return end_reason(line, is_controller ? "controller_lost" : "input_lost");
}

}  // namespace

GuardLineResult read_guard_line(int fd, char* line, int& length, int64_t deadline_ms) {
    for (;;) {
        if (stop_signal != 0) return LINE_CLOSED;
        const int64_t now = monotonic_ms();
        // Past the deadline what already waits in the pipe is still read: a
        // guardian that did not run meanwhile (stopped, or starved on a busy
        // machine) must not take its own delay for the peer's silence. Only
        // an empty pipe times out.
        const bool late = now < 0 || now >= deadline_ms;
        const int64_t remaining = late ? 0 : deadline_ms - now;
        struct pollfd input = {fd, POLLIN, 0};
        const int polled = poll(&input, 1, remaining < READ_SLICE_MS ? static_cast<int>(remaining) : READ_SLICE_MS);
        if (polled < 0 && errno != EINTR) return LINE_CLOSED;
        if (polled == 0 && late) return LINE_TIMEOUT;
        if (polled <= 0) continue;
        unsigned char byte = 0;
        GATE_PAUSE_POINT("channel_read");
        const ssize_t got = read(fd, &byte, 1);
        // Another reader of the same pipe may have taken the byte the poll saw.
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got != 1) return LINE_CLOSED;
        if (byte == '\n') {
            line[length] = '\0';
            length = 0;
            return LINE_OK;
        }
        if (!is_letter(byte) || length >= GUARD_LINE_MAX) return LINE_MALFORMED;
        line[length++] = static_cast<char>(byte);
    }
}

const char* guard_read_failure_reason(GuardLineResult result, int64_t now_ms, int64_t end_ms) {
    if (stop_signal != 0) return "signal";
    if (now_ms >= end_ms) return "trial_expired";
    if (result == LINE_TIMEOUT) return "heartbeat_expired";
    if (result == LINE_MALFORMED) return MALFORMED;
    return "input_lost";
}

const char* guard_line_end_reason(const char* line) { return end_reason(line, "input_lost"); }

const char* feed_guard_channel(int fd, GuardChannel& channel, bool is_controller) {
    return feed_guard_channel_with_clock(fd, channel, is_controller, monotonic_ms);
}

const char* feed_guard_channel_with_clock(int fd, GuardChannel& channel, bool is_controller,
                                          int64_t (*clock_ms)()) {
    unsigned char byte = 0;
    GATE_PAUSE_POINT("channel_read");
    const ssize_t got = read(fd, &byte, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return nullptr;
    channel.at_end = got == 0;
    if (got != 1) return is_controller ? "controller_lost" : "input_lost";
    if (byte != '\n') {
        if (channel.length >= CHANNEL_LINE_MAX) return MALFORMED;
        const bool extra = channel.extended && (byte == ' ' || (byte >= '0' && byte <= '9'));
        if (!is_letter(byte) && !extra) return MALFORMED;
        channel.line[channel.length++] = static_cast<char>(byte);
        return nullptr;
    }
    channel.line[channel.length] = '\0';
    channel.length = 0;
    return take_line(channel, is_controller, clock_ms);
}

bool make_channel_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && ((flags & O_NONBLOCK) != 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

bool write_announcement(int fd, const char* word, const char* token) {
    const UniqueFd out(fd);
    char line[ANNOUNCEMENT_CAPACITY];
    const int length = std::snprintf(line, sizeof line, "%s %s\n", word, token);
    if (length < 0 || static_cast<size_t>(length) >= sizeof line) return false;
    (void)make_channel_nonblocking(out.get());
    return write(out.get(), line, static_cast<size_t>(length)) == length;
}
