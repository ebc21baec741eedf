/*
 * Packs calls into the driver's single entry point and converts banner text for the terminal.
 * DriverLibrary::Identify sends an identify request that carries no context. DriverInstance keeps
 * a zero-filled context buffer and a zqv number, and stamps both onto every request it forwards
 * through the library's Call. Cp437ToUtf8 copies ASCII bytes unchanged and maps the other bytes
 * through a small table.
 */
#include "driver_loader.h"

// The parts of the loader that every system shares; loading the library
// itself is in driver_loader_posix.cpp and driver_loader_win32.cpp.

namespace zqvomc {

int32_t DriverLibrary::Identify(DriverInfo* info) const {
    ZqvRequest request{};
    request.requestCode = ZQV_REQ_IDENTIFY;
    request.argument = info;
    // Call goes straight through main_, so the library must have loaded (ok() true) before this is
    // used.
    return Call(&request);
}

DriverInstance::DriverInstance(const DriverLibrary& library, uint32_t contextSize, uint8_t zqv)
    : library_(library), context_(contextSize, 0), zqv_(zqv) {}

int32_t DriverInstance::Request(int32_t code, void* argument) {
    ZqvRequest request{};
    // Every request passes the same buffer, so whatever the driver keeps in the context carries
    // over between calls.
    request.context = context_.data();
    request.requestCode = code;
    request.zqvNumber = zqv_;
    request.argument = argument;
    return library_.Call(&request);
}

std::string Cp437ToUtf8(const char* text) {
    // The characters the banner uses; others print as '?'.
    struct Glyph {
        unsigned char code;
        const char* utf8;
    };
    static constexpr Glyph kGlyphs[] = {
        {0xB0, "\u2591"}, {0xB1, "\u2592"}, {0xB2, "\u2593"}, {0xB3, "\u2502"}, {0xBF, "\u2510"},
        {0xC0, "\u2514"}, {0xC4, "\u2500"}, {0xD9, "\u2518"}, {0xDA, "\u250C"}, {0xDB, "\u2588"},
    };
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // Bytes below 0x80 are copied as they are; each other byte becomes one table entry's UTF-8
        // sequence, or '?' when no entry matches.
        if (c < 0x80) {
            out += *p;
            continue;
        }
        const char* glyph = "?";
        for (const Glyph& g : kGlyphs) {
            if (g.code == c) glyph = g.utf8;
        }
        out += glyph;
    }
    return out;
}

}  // namespace zqvomc
