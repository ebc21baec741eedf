// Helpers for the simulator's tests: frames split and checked the way the
// driver receives and checks them, with a CRC computed independently.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "omcsim.h"

namespace simtest {

// CRC by the bit: the message's bits shifted in at the low end of the
// register, MSB first, 0x1021 folded in when a set bit falls out at the top.
// (The XMODEM value of a text equals this CRC of the text and two zero bytes.)
inline uint16_t BitwiseCrc(const std::string& text) {
    unsigned reg = 0;
    for (unsigned char byte : text) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = (reg & 0x8000u) != 0;
            reg = ((reg << 1) | ((byte >> bit) & 1u)) & 0xFFFFu;
            if (top) reg ^= 0x1021u;
        }
    }
    return static_cast<uint16_t>(reg);
}

// Splits received bytes into frames as the driver's reception does: line
// feeds dropped, a frame ends with a carriage return or ">" (kept).
inline std::vector<std::string> SplitFrames(const std::string& bytes) {
    std::vector<std::string> frames;
    std::string current;
    for (char c : bytes) {
        if (c == '\n') continue;
        current += c;
        if (c == '\r' || c == '>') {
            frames.push_back(current);
            current.clear();
        }
    }
    if (!current.empty()) frames.push_back(current);  // an unterminated rest
    return frames;
}

// A frame with its carriage return whose last four characters before it are
// the CRC of the rest (read with "%4X"); the payload when it is.
inline bool CheckFrame(const std::string& frame, std::string* payload = nullptr) {
    if (frame.size() < 5 || frame.back() != '\r') return false;
    const std::string text = frame.substr(0, frame.size() - 1);
    unsigned received = 0;
    if (std::sscanf(text.c_str() + text.size() - 4, "%4X", &received) != 1) return false;
    const std::string body = text.substr(0, text.size() - 4);
    if (received != BitwiseCrc(body)) return false;
    if (payload != nullptr) *payload = body;
    return true;
}

// The driver's cleaning before a scan: double quotes become blanks.
inline std::string Unquote(std::string text) {
    std::replace(text.begin(), text.end(), '"', ' ');
    return text;
}

inline std::time_t LocalStamp(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// A station of the tests, with a fixed host clock at 7 December 2026 12:00:00.
constexpr char kStationText[] = R"(
name "NORTH 1"
address 12
password ab12
channel A1 12.5 0 NS 0.0 100.0 2 0.0 100.0
channel A3 -3.75 7 AS 1.5 10.0 1 -5.0 20.0
channel D2 0 1 AR
channel P10 100 0 NR
factor S3 0.5
actual 5 7
actual 105 1.5
interval P 10
interval Q 20
interval L 30
buffer 1 RP 0
  title "LEVELS"
  columns A1:3 A2:8
  log-interval 60
  record 99/03/08 12:30:00 1.5 2.5 3.5
  record 99/03/08 23:59:00 4 5 6
  record 99/03/09 00:00:00 7 8 9
buffer 3 RR
  columns D1:1 D2:1
  record 26/12/07 06:00:00 D1 5
  record 26/12/07 06:30:00 D2 0
)";

inline std::time_t TestNow() { return LocalStamp(2026, 12, 7, 12, 0, 0); }

class StationTest : public ::testing::Test {
protected:
    void SetUp() override {
        station_ = std::make_unique<omcsim::Station>(omcsim::ParseStationConfig(kStationText, TestNow()));
        station_->SetHostClock([this] { return host_; });
    }

    // Sends a command as the driver frames it; the answer's bytes.
    std::string Raw(const std::string& command) {
        station_->Feed(omcsim::Request(command));
        return station_->TakeBytes();
    }
    std::vector<std::string> Frames(const std::string& command) { return SplitFrames(Raw(command)); }
    // The payload of a single checked frame ("" and a failure otherwise).
    std::string Payload(const std::string& command) {
        const auto frames = Frames(command);
        std::string payload;
        EXPECT_EQ(frames.size(), 1u) << command;
        if (frames.size() == 1) {
            EXPECT_TRUE(CheckFrame(frames[0], &payload)) << command << ": " << frames[0];
        }
        return payload;
    }
    void Login(const std::string& password = "ab12") { ASSERT_EQ(Payload("*ENSY " + password), "3"); }

    std::time_t host_ = TestNow();
    std::unique_ptr<omcsim::Station> station_;
};

}  // namespace simtest
