// The initialisation file: the input is the file zqvOMC01.int, read by a
// load without line (request 1 with lineFlag 0) into a context of exactly the
// reported size; then its lines once more through the line reader with a
// buffer of exactly the size the limit asks for.
#include <cstring>
#include <memory>

#include "driver/init_file.h"
#include "fuzz_support.h"
#include "qelsim.h"

namespace {

ZQV_FUZZ_UNTRACED bool IsDigit(char c) { return c >= '0' && c <= '9'; }
ZQV_FUZZ_UNTRACED bool IsAlnum(char c) { return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

ZQV_FUZZ_UNTRACED void CheckSettings(const zqv::DriverContext& context) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    zqvfuzz::EnterWorkDir();
    const std::string_view content = zqvfuzz::Text(data, size);
    zqvfuzz::WriteFile("zqvOMC01.int", content);
    QelSim_ClearLogLines();

    // Raw host memory, allocated once: a fresh allocation of the large
    // context every run would cost more than the run.
    static const auto context = std::make_unique<zqv::DriverContext>();
    std::memset(context.get(), 0xA5, sizeof *context);
    context->loadMark = 0;
    LoadParams params{};
    params.lineFlag = 0;
    ZqvRequest request{};
    request.context = context.get();
    request.requestCode = ZQV_REQ_LOAD;
    request.zqvNumber = zqvfuzz::kZqv;
    request.argument = &params;
    ZQV_FUZZ_CHECK(ZqvMain(&request) == ZQV_OK);
    CheckSettings(*context);

    // The line reader with a limit from 1 to 1000 taken from the first byte.
    const int limit = size > 0 ? 1 + data[0] * 999 / 255 : zqv::kInitLineLimit;
    std::FILE* file = std::fopen("zqvOMC01.int", "r");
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
