// Actual values and alarms: the station's alarm list, the alarm channel
// gates it fills, channel values, and acknowledging the station's alarms.
#pragma once

#include <cstdint>

#include "commands/exchange.h"

namespace zqv {

constexpr int kAlarmTableSize = 400;
constexpr int kAlarmLineMax = 99;  // characters of one alarm-status line

struct AlarmStatusEntry {
    char name[5];    // channel name, 2..4 characters; empty marks the end
    char status[3];  // NS, NR, AS or AR
};

struct AlarmStatusTable {
    AlarmStatusEntry entries[kAlarmTableSize];
};

// Reads the whole alarm list ("*ALST "). When the last try read
// the list to its end but lost lines to damaged frames or error answers,
// *lostLines (if given) is their number and the table holds the lines read;
// else it is 0.
CommandResult GetAlarmStatus(GateCall* call, AlarmStatusTable* table, int* lostLines = nullptr);
// Validates one line and stores it at `index`; true when the line is legal.
bool ParseAlarmStatusLine(AlarmStatusTable* table, const char* line, int index);
// Stores the table into the alarm channel gates; sets *acknowledge when a
// channel needs acknowledging. False when a channel's status could not be read.
bool StoreAlarmStatus(GateCall* call, const AlarmStatusTable* table, int* acknowledge);
// Reads a channel's status into its alarm channel gate; true on success.
bool GetActualValues(GateCall* call, const char* channel);
// Acknowledges the station's alarms; true when the station confirmed.
bool AckAlarms(GateCall* call);
// Reads the actual value of the gate's channel.
CommandResult GetValue(GateCall* call, float* value);
// The whole alarm sequence: list, store, acknowledge when flagged. When a
// line is lost in every try, the lines read are stored all the same and
// nothing is acknowledged: kRefused.
CommandResult RunAlarmScan(GateCall* call);

}  // namespace zqv
