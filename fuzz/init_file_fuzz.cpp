// The initialisation file: the input is the file zqvOMC01.int, read by a
// load without line (request 1 with lineFlag 0) into a context of garbage
// bytes, or, when the first byte has its bit 2 set, read alone into a
// context of start values; then, when the first byte is odd, its lines once
// more through the line reader with a buffer of exactly the size the limit
// asks for.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "driver/init_file.h"
#include "fuzz_support.h"
#include "qelsim.h"

namespace {

ZQV_FUZZ_UNTRACED_READ bool IsDigit(char c) { return c >= '0' && c <= '9'; }
ZQV_FUZZ_UNTRACED_READ bool IsAlnum(char c) { return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

ZQV_FUZZ_UNTRACED_READ void CheckSettings(const zqv::DriverContext& context) {
    ZQV_FUZZ_CHECK(context.modemMode == 0 || context.modemMode == 1);
    ZQV_FUZZ_CHECK(context.commTimeout % 100 == 0 && context.commTimeout >= 100 && context.commTimeout <= 6000);
    ZQV_FUZZ_CHECK(context.interFrameGap >= 50 && context.interFrameGap <= 1000);
    ZQV_FUZZ_CHECK(context.timeDiffLimit >= 1);
    ZQV_FUZZ_CHECK(context.portHandle == nullptr);
    // One pass per password, without the string functions (each of which
    // the address sanitizer intercepts and checks, a thousand times a run).
    for (const auto& password : context.passwords) {
        std::size_t n = 0;
        while (n < sizeof password && password[n] != '\0') {
            ZQV_FUZZ_CHECK(IsAlnum(password[n]));
            ++n;
        }
        ZQV_FUZZ_CHECK(n >= 1 && n <= 6);  // terminated within the field
    }
}

// The rows of the history read state filled with garbage before a load
// (the table's ends and kStation), which the load must clear.
constexpr std::initializer_list<int> kPoisonedRows = {0, zqvfuzz::kStation, zqv::kStations - 1};

// A context as a load with an empty initialisation file leaves it (every
// start value), made once.
const zqv::DriverContext& StartValues() {
    static const auto loaded = [] {
        auto memory = std::make_unique<zqv::DriverContext>();
        zqvfuzz::WriteFile("zqvOMC01.int", "");
        LoadParams params{};
        ZqvRequest request{};
        request.context = memory.get();
        request.requestCode = ZQV_REQ_LOAD;
        request.zqvNumber = zqvfuzz::kZqv;
        request.argument = &params;
        ZQV_FUZZ_CHECK(ZqvMain(&request) == ZQV_OK);
        return memory;
    }();
    return *loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    zqvfuzz::EnterWorkDir();
    const zqv::DriverContext& startValues = StartValues();
    const std::string_view content = zqvfuzz::Text(data, size);
    zqvfuzz::WriteFile("zqvOMC01.int", content);
    QelSim_ClearLogLines();

    // Raw host memory, allocated once: a fresh allocation of the large
    // context every run would cost more than the run. Every byte is garbage
    // before the first load; before each later one, every field but the
    // per-station history read state is garbage again, and of that state the
    // rows where a missed clear would show (the table's ends and kStation).
    static zqv::DriverContext* const context = [] {
        static const auto memory = std::make_unique<zqv::DriverContext>();
        std::memset(memory.get(), 0xA5, sizeof *memory);
        return memory.get();
    }();
    if (size > 0 && (data[0] & 2) != 0) {
        // The file read alone into the start values, as the load reads it
        // after setting them: the load's other steps do not depend on the
        // file, and setting 1,000 stations' start values every run would
        // cost more than the reading.
        std::memcpy(context, &startValues, offsetof(zqv::DriverContext, historyRead));
        ZQV_FUZZ_CHECK(zqv::ReadInitFile(context));
        CheckSettings(*context);
    } else {
        std::memset(context, 0xA5, offsetof(zqv::DriverContext, historyRead));
        for (const int station : kPoisonedRows) {
            std::memset(context->historyRead[station], 0xA5, sizeof context->historyRead[station]);
        }
        context->loadMark = 0;
        LoadParams params{};
        params.lineFlag = 0;
        ZqvRequest request{};
        request.context = context;
        request.requestCode = ZQV_REQ_LOAD;
        request.zqvNumber = zqvfuzz::kZqv;
        request.argument = &params;
        ZQV_FUZZ_CHECK(ZqvMain(&request) == ZQV_OK);
        CheckSettings(*context);
        zqvfuzz::CheckClearedRows(*context, kPoisonedRows);
    }

    // With an odd first byte, the lines once more through the line reader,
    // with a limit from 1 to 1000 taken from that byte, read from the input
    // in memory (the same bytes as the file). Every other input is the load
    // alone, which reads with the limit of 1000.
    if (size == 0 || (data[0] & 1) == 0) return 0;
    const int limit = 1 + data[0] * 999 / 255;
    std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    ZQV_FUZZ_CHECK(file != nullptr);
    const auto buffer = std::make_unique<char[]>(static_cast<std::size_t>(limit) + 1);
    for (int lines = 0; lines < 2 * zqv::kInitMaxLines; ++lines) {
        int count = -1;
        const int kept = zqv::ReadInitLine(file, buffer.get(), limit, &count);
        ZQV_FUZZ_CHECK(count >= 0 && count <= limit && buffer[static_cast<std::size_t>(count)] == '\0');
        ZQV_FUZZ_CHECK((kept == 1) == (count > 0));
        for (int i = 0; i < count; ++i) ZQV_FUZZ_CHECK(static_cast<signed char>(buffer[static_cast<std::size_t>(i)]) > 0x20);
        if (std::feof(file)) break;
    }
    std::fclose(file);
    return 0;
}
