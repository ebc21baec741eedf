// What the commands share: stop requests, defining gates and connecting
// their stations, the station a command asks, and what the answers showed.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "errors.h"
#include "gates.h"
#include "host.h"
#include "session.h"

namespace zqvomc {

// While one lives, Ctrl-C (or a request to end the process) is noted
// instead of ending the tool: a poll ends after the request that runs, a
// retrieval writes what arrived. The driver resumes its waits after a
// signal, so nothing is cut short.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};
// The signal that asked to stop; 0 while none did.
int StopSignal();

// The station a gate names (its connect number for !nnnCON and !nnnDIS).
int StationOf(const Gate& gate);
// Modem mode: every station that the gates name is connected first.
void ConnectStations(Session& session, const std::vector<Gate>& gates, ResultTally& tally);
std::vector<Gate> DefineAll(Session& session, const std::vector<GateSpec>& specs);
// The station given, or the one the target serves; a usage error when
// there is neither.
int ResolveStation(Session& session, std::optional<int> station);
// A --station value (usage error outside 0..999).
int StationNumber(int number);
// A real-number option's text; none when not given, a usage error naming
// the option when it is no number.
std::optional<double> RealOption(const std::string& text, const char* name);
// "1 value", "3 values".
std::string Plural(std::size_t n, const char* one, const char* many);

// What the answers of a run showed about the stations: one that does not
// answer is not asked again for the gates after it (each would wait out the
// driver's retries), and the likely causes are said once; a station that
// reports another address than the one asked is named.
class Answers {
public:
    explicit Answers(Session& session) : session_(session) {}

    bool Silent(const Gate& gate) const { return silent_.count(StationOf(gate)) > 0; }
    void Note(const Gate& gate, const Outcome& outcome);
    // The row of a gate that was not asked.
    static std::vector<std::string> NotAskedRow(const Gate& gate);

private:
    Session& session_;
    std::set<int> silent_;
    std::set<int> mismatch_;
};

}  // namespace zqvomc
