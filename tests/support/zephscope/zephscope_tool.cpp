// A stand-in for the external debugging tool: loaded into zeph with LD_PRELOAD, it finds the
// exports by name and plays the script in ZEPHSCOPE_SCRIPT (commands separated by ';') on a thread
// of its own, writing one line per command to ZEPHSCOPE_LOG. It reads and writes the blocks by
// their byte offsets only, as a tool outside the runtime does.
//
//   wait-window             until the game window exists
//   wait-file <path>        until the file exists (the test's sign that the game shows frames)
//   freeze                  freeze; "held <ms> <frame>" once held (or "not held")
//   freeze-after <n>        freeze and thaw until the game is held at submission n or later; the
//                           last freeze's line; "+n": n submissions after the last one held
//   run <n>                 run n frames, then freeze; the same line once held again
//   thaw                    "thawed" once the game has left its hold"
//   capture <flags> <dir>   a capture (0x100 added); "captured <status> <draw lines> <targets>"
//   key <name> <down>       "key ok" once the runtime has handled the key, or "key <error>"
//   pad <b> <s> <t>         "pad ok" or "pad <error>"
//   sleep <ms>              "slept"
//   boom-delay <us>         once the glitch checker has started, applies every check with the GPU
//                           thread's delay; "applied <delay>" (or "not started")
//   boom-apply <flags>      the glitch checker's flags applied; "boom applied"
//   boom-wait <mask> <ms>   the first incident whose reasons meet the mask, within ms:
//                           "boom <reasons> frame <n> vs <hex> aux1 <n> note <note>" (or "no boom")
//   watch <slot> <offset> <kind> <length>
//                           fills a watch slot with the game image's address at <offset> (hex),
//                           its hits reset; "watch ok" (or "no hooks")
//   arm                     "armed <threads loaded>"
//   waves <n> <size> <alive> <go>
//                           n times: waits until the game's u32 at <alive> (hex offset) counts
//                           size more threads, arms, and sets its u32 at <go> to the wave's number;
//                           "waves <n>" (or "waves stuck <wave>")
//   hit-wait <slot> <ms>    the newest whole hit record of the slot, within ms:
//                           "hit <slot> <game counter hex>" (or "no hit")
//   poke <offset> <value>   stores the u32 (decimal or 0x hex) into the game's image; "poked"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Exports {
    std::uint8_t* (*frame)() = nullptr;
    std::uint64_t (*request)() = nullptr;
    std::uint32_t (*window)() = nullptr;
    const char* (*key)(const char*, std::int32_t) = nullptr;
    const char* (*pad)(std::uint32_t, std::uint32_t, std::uint32_t) = nullptr;
    std::uint8_t* (*boom)() = nullptr;
    std::uint64_t (*boomConfig)(std::uint32_t) = nullptr;
    std::uint8_t* (*debug)() = nullptr;
    std::uint32_t (*arm)() = nullptr;
    std::uint8_t* (*modules)(std::uint64_t*) = nullptr;
};

template <typename T>
T Load(const std::uint8_t* block, std::size_t offset) {
    return reinterpret_cast<const std::atomic<T>*>(block + offset)->load();
}

FILE* g_log = nullptr;

void Say(const std::string& line) {
    std::fprintf(g_log, "%s\n", line.c_str());
    std::fflush(g_log);
}

bool WaitFor(int ms, const auto& done) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class Player {
public:
    explicit Player(const Exports& e) : e_(e), d_(e.frame()) {}

    void Run(const std::string& command) {
        std::istringstream in(command);
        std::string verb;
        in >> verb;
        if (verb == "wait-window") {
            Say(WaitFor(60000, [&] { return e_.window() != 0; }) ? "window" : "no window");
        } else if (verb == "wait-file") {
            std::string path;
            in >> path;
            Say(WaitFor(60000, [&] { return access(path.c_str(), F_OK) == 0; }) ? "file" : "no file");
        } else if (verb == "freeze" || verb == "run") {
            std::uint32_t frames = 0;
            in >> frames;
            Say(Hold(verb == "freeze" ? 0x200 : 0x800, frames));
        } else if (verb == "freeze-after") {
            std::string from;
            in >> from;
            const bool relative = from.starts_with("+");
            const std::uint64_t first =
                std::stoull(relative ? from.substr(1) : from) + (relative ? Load<std::uint64_t>(d_, 32) : 0);
            std::string line = Hold(0x200, 0);
            for (int tries = 0; tries < 200 && line != "not held" && Load<std::uint64_t>(d_, 32) < first; ++tries) {
                Thaw();
                line = Hold(0x200, 0);
            }
            Say(line);
        } else if (verb == "thaw") {
            Thaw();
            Say("thawed");
        } else if (verb == "capture") {
            std::string flags;
            std::string folder;
            in >> flags >> folder;
            const std::uint64_t ticket = Request(0x100 | std::stoul(flags, nullptr, 0), 0, folder);
            if (ticket == 0) {
                Say("refused " + std::to_string(Load<std::uint32_t>(d_, 44)));
                return;
            }
            WaitFor(60000, [&] { return Load<std::uint64_t>(d_, 24) >= ticket; });
            Say("captured " + std::to_string(Load<std::uint32_t>(d_, 44)) + " " +
                std::to_string(Load<std::uint32_t>(d_, 48)) + " " + std::to_string(Load<std::uint32_t>(d_, 52)));
        } else if (verb == "key") {
            std::string name;
            int down = 0;
            in >> name >> down;
            const char* error = e_.key(name.c_str(), down);
            const std::string said = std::string("key ") + (error == nullptr ? "ok" : error);
            // A second call that injects nothing: the main thread takes its request after the
            // key's event, so that the game reads the key from its next frame on. A key that
            // ended the game may find the window gone by then.
            if (error == nullptr && down >= 0) {
                e_.key(name.c_str(), -1);
            }
            Say(said);
        } else if (verb == "pad") {
            std::uint32_t b = 0, s = 0, t = 0;
            in >> b >> s >> t;
            const char* error = e_.pad(b, s, t);
            Say(std::string("pad ") + (error == nullptr ? "ok" : error));
        } else if (verb == "sleep") {
            int ms = 0;
            in >> ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            Say("slept");
        } else if (verb == "boom-delay") {
            std::uint32_t us = 0;
            in >> us;
            std::uint8_t* const d = e_.boom();
            // The start writes its own configuration, then the image base: this one follows it.
            if (!WaitFor(60000, [&] { return Load<std::uint64_t>(d, 80) != 0; })) {
                Say("not started");
                return;
            }
            auto* config = reinterpret_cast<std::uint8_t*>(Load<std::uint64_t>(d, 0));
            const std::uint32_t all = 0x7F;
            std::memcpy(config + 0, &all, 4);
            std::memcpy(config + 8, &us, 4);
            e_.boomConfig(1);
            Say("applied " + std::to_string(us));
        } else if (verb == "boom-apply" || verb == "boom-wait") {
            Boom(verb, in);
        } else if (verb == "watch" || verb == "arm" || verb == "waves" || verb == "hit-wait" || verb == "poke") {
            Watch(verb, in);
        } else if (!verb.empty()) {
            Say("unknown " + verb);
        }
    }

private:
    // The game image's base: the first module's load address.
    std::uint64_t GameBase() {
        std::uint64_t count = 0;
        const std::uint8_t* list = e_.modules(&count);
        return count == 0 ? 0 : Load<std::uint64_t>(list, 64);
    }

    std::atomic<std::uint32_t>* GameWord(const std::string& offset) {
        return reinterpret_cast<std::atomic<std::uint32_t>*>(GameBase() + std::stoull(offset, nullptr, 16));
    }

    void Watch(const std::string& verb, std::istringstream& in) {
        std::uint8_t* hooks = nullptr;
        if (!WaitFor(60000, [&] { return (hooks = e_.debug()) != nullptr; })) {
            Say("no hooks");
            return;
        }
        auto* slots = reinterpret_cast<std::uint8_t*>(Load<std::uint64_t>(hooks, 32));
        if (verb == "watch") {
            std::uint32_t slot = 0, kind = 0, length = 0;
            std::string offset;
            in >> slot >> offset >> kind >> length;
            const std::uint64_t address = GameBase() + std::stoull(offset, nullptr, 16);
            const std::uint64_t zero = 0;
            std::uint8_t* s = slots + 24 * slot;
            std::memcpy(s + 0, &address, 8);
            std::memcpy(s + 8, &kind, 4);
            std::memcpy(s + 12, &length, 4);
            std::memcpy(s + 16, &zero, 8);
            Say("watch ok");
        } else if (verb == "arm") {
            Say("armed " + std::to_string(e_.arm()));
        } else if (verb == "waves") {
            std::uint32_t n = 0, size = 0;
            std::string alive, go;
            in >> n >> size >> alive >> go;
            for (std::uint32_t wave = 1; wave <= n; ++wave) {
                if (!WaitFor(60000, [&] { return GameWord(alive)->load() >= wave * size; })) {
                    Say("waves stuck " + std::to_string(wave));
                    return;
                }
                e_.arm();
                GameWord(go)->store(wave);
            }
            Say("waves " + std::to_string(n));
        } else if (verb == "hit-wait") {
            std::uint32_t slot = 0;
            int ms = 0;
            in >> slot >> ms;
            const auto* ring = reinterpret_cast<const std::uint8_t*>(Load<std::uint64_t>(hooks, 16));
            const auto* counter = reinterpret_cast<const std::atomic<std::uint64_t>*>(Load<std::uint64_t>(hooks, 24));
            const std::uint32_t records = Load<std::uint32_t>(hooks, 8);
            std::string line = "no hit";
            WaitFor(ms, [&] {
                const std::uint64_t n = counter->load();
                for (std::uint64_t s = n; s >= 1 && s + records > n; --s) {
                    const std::uint8_t* r = ring + ((s - 1) % records) * 688;
                    if (Load<std::uint64_t>(r, 0) == s && Load<std::uint32_t>(r, 8) == slot) {
                        char text[64];
                        std::snprintf(text, sizeof(text), "hit %u %llx", slot,
                                      static_cast<unsigned long long>(Load<std::uint64_t>(r, 16)));
                        line = text;
                        return true;
                    }
                }
                return false;
            });
            Say(line);
        } else {
            std::string offset, value;
            in >> offset >> value;
            GameWord(offset)->store(static_cast<std::uint32_t>(std::stoul(value, nullptr, 0)));
            Say("poked");
        }
    }

    void Boom(const std::string& verb, std::istringstream& in) {
        std::uint8_t* d = e_.boom != nullptr ? e_.boom() : nullptr;
        if (d == nullptr || e_.boomConfig == nullptr) {
            Say("no boom exports");
            return;
        }
        std::string a, b;
        in >> a >> b;
        if (verb == "boom-apply") {
            const std::uint32_t flags = static_cast<std::uint32_t>(std::stoul(a, nullptr, 0));
            std::memcpy(reinterpret_cast<std::uint8_t*>(Load<std::uint64_t>(d, 0)), &flags, 4);
            e_.boomConfig(1);
            Say("boom applied");
            return;
        }
        const std::uint32_t mask = static_cast<std::uint32_t>(std::stoul(a, nullptr, 0));
        const std::uint8_t* ring = reinterpret_cast<const std::uint8_t*>(Load<std::uint64_t>(d, 8));
        const std::uint32_t records = *reinterpret_cast<const std::uint32_t*>(d + 20);
        const std::uint32_t size = *reinterpret_cast<const std::uint32_t*>(d + 24);
        std::uint64_t seen = 0;
        std::string line = "no boom";
        WaitFor(std::stoi(b), [&] {
            const std::uint64_t n = Load<std::uint64_t>(d, 32);
            for (; seen < n; ++seen) {
                const std::uint8_t* r = ring + (seen % records) * size;
                std::uint32_t reasons = 0, aux1 = 0;
                std::uint64_t frame = 0, vs = 0;
                std::memcpy(&frame, r + 8, 8);
                std::memcpy(&reasons, r + 24, 4);
                std::memcpy(&vs, r + 32, 8);
                std::memcpy(&aux1, r + 76, 4);
                if ((reasons & mask) != 0) {
                    char text[256];
                    std::snprintf(text, sizeof(text), "boom %x frame %llu vs %llx aux1 %u note %.95s", reasons,
                                  static_cast<unsigned long long>(frame), static_cast<unsigned long long>(vs), aux1,
                                  reinterpret_cast<const char*>(r + 208));
                    line = text;
                    return true;
                }
            }
            return false;
        });
        Say(line);
    }

    // Thaws and waits until the game has left its hold: a freeze asked before that would keep it
    // held where it is.
    void Thaw() {
        Request(0x400, 0, "");
        WaitFor(60000, [&] { return (Load<std::uint32_t>(d_, 40) & 1) == 0; });
    }

    // Freezes (or runs frames, then freezes) and waits until a new submission is held.
    std::string Hold(std::uint32_t flags, std::uint32_t frames) {
        const std::uint64_t before = Load<std::uint64_t>(d_, 32);
        const auto start = Clock::now();
        Request(flags, frames, "");
        const bool held = WaitFor(60000, [&] {
            return (Load<std::uint32_t>(d_, 40) & 1) != 0 && Load<std::uint64_t>(d_, 32) != before;
        });
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return held ? "held " + std::to_string(ms) + " " + std::to_string(Load<std::uint64_t>(d_, 32)) : "not held";
    }

    std::uint64_t Request(std::uint32_t flags, std::uint32_t frames, const std::string& folder) {
        auto* r = reinterpret_cast<std::uint8_t*>(Load<std::uint64_t>(d_, 8));
        std::memset(r, 0, 560);
        std::memcpy(r + 0, &flags, 4);
        std::memcpy(r + 4, &frames, 4);
        const std::uint64_t noLimit = ~0ull;
        std::memcpy(r + 16, &noLimit, 8);
        std::snprintf(reinterpret_cast<char*>(r + 48), 512, "%s", folder.c_str());
        return e_.request();
    }

    Exports e_;
    std::uint8_t* d_;
};

__attribute__((constructor)) void StartTool() {
    const char* script = std::getenv("ZEPHSCOPE_SCRIPT");
    const char* log = std::getenv("ZEPHSCOPE_LOG");
    if (script == nullptr || log == nullptr) {
        return;
    }
    g_log = std::fopen(log, "w");
    if (g_log == nullptr) {
        return;
    }
    Exports e;
    e.frame = reinterpret_cast<std::uint8_t* (*)()>(dlsym(RTLD_DEFAULT, "zeph_frame"));
    e.request = reinterpret_cast<std::uint64_t (*)()>(dlsym(RTLD_DEFAULT, "zeph_frame_request"));
    e.window = reinterpret_cast<std::uint32_t (*)()>(dlsym(RTLD_DEFAULT, "zeph_input_window"));
    e.key = reinterpret_cast<const char* (*)(const char*, std::int32_t)>(dlsym(RTLD_DEFAULT, "zeph_input_key"));
    e.pad = reinterpret_cast<const char* (*)(std::uint32_t, std::uint32_t, std::uint32_t)>(
        dlsym(RTLD_DEFAULT, "zeph_input_pad"));
    e.boom = reinterpret_cast<std::uint8_t* (*)()>(dlsym(RTLD_DEFAULT, "zeph_boom"));
    e.boomConfig = reinterpret_cast<std::uint64_t (*)(std::uint32_t)>(dlsym(RTLD_DEFAULT, "zeph_boom_config"));
    e.debug = reinterpret_cast<std::uint8_t* (*)()>(dlsym(RTLD_DEFAULT, "zeph_debug"));
    e.arm = reinterpret_cast<std::uint32_t (*)()>(dlsym(RTLD_DEFAULT, "zeph_debug_arm"));
    e.modules = reinterpret_cast<std::uint8_t* (*)(std::uint64_t*)>(dlsym(RTLD_DEFAULT, "zeph_modules"));
    if (e.frame == nullptr || e.request == nullptr || e.window == nullptr || e.key == nullptr || e.pad == nullptr ||
        e.boom == nullptr || e.boomConfig == nullptr || e.debug == nullptr || e.arm == nullptr || e.modules == nullptr) {
        Say("exports missing");
        return;
    }
    std::thread([e, text = std::string(script)] {
        Player player(e);
        std::istringstream commands(text);
        std::string command;
        while (std::getline(commands, command, ';')) {
            player.Run(command);
        }
        Say("done");
    }).detach();
}

} // namespace
