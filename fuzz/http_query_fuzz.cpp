// The gateway's HTTP query parsing: the query string of /api/history and the
// times it takes, on any bytes.
//
// Input: the raw query string ("gate=V012A1&from=2026-12-01T00:00:00Z&limit=5").
// What an accepted query promises the handler: a valid gate, an ordered and
// bounded range, a bounded page and cursor. An accepted time prints and reads
// back as itself.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    constexpr int64_t kNow = 1796500000;  // 2026-12-05
    zqvomc::serve::HistoryQuery q;
    std::string error;
    if (zqvomc::serve::ParseHistoryQuery(input, kNow, &q, &error)) {
        ZQV_FUZZ_CHECK(zqvomc::serve::ValidGateAddress(q.gate));
        ZQV_FUZZ_CHECK(q.from >= 0 && q.from <= q.to);
        ZQV_FUZZ_CHECK(q.to - q.from <= zqvomc::serve::kMaxRangeSeconds);
        ZQV_FUZZ_CHECK(q.limit >= 1 && q.limit <= zqvomc::serve::kMaxPageLimit);
        ZQV_FUZZ_CHECK(q.skip >= 0 && q.skip <= zqvomc::serve::kMaxCursorSkip);
        ZQV_FUZZ_CHECK(error.empty());
    } else {
        ZQV_FUZZ_CHECK(!error.empty());
    }
    int64_t t = 0;
    if (zqvomc::serve::ParseTime(input, &t)) {
        ZQV_FUZZ_CHECK(t >= 0 && t <= 253402300799LL);
        int64_t back = -1;
        ZQV_FUZZ_CHECK(zqvomc::serve::ParseTime(zqvomc::Rfc3339Utc(static_cast<std::time_t>(t)), &back));
        ZQV_FUZZ_CHECK(back == t);
    }
    std::vector<std::pair<std::string, std::string>> params;
    if (zqvomc::serve::ParseQueryString(input, &params, &error)) ZQV_FUZZ_CHECK(params.size() <= 16);
    return 0;
}
