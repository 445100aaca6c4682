#include "orbis/internals/audio_out/audio_out.h"

#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "diagnostics/video_trace.h"
#include "orbis/common/log.h"
#include "orbis/internals/audio_out/audio_backend.h"
#include "orbis/internals/audio_out/port_thread.h"
#include "orbis/internals/audio_out/sdl_backend.h"
#include "orbis/internals/kernel/time/kernel_time.h"

namespace Libraries::AudioOut {

namespace {

struct PortTypeInfo {
    u32 type;
    const char* name;
    u32 first_slot;
    u32 slot_count;
};
constexpr PortTypeInfo kPortTypes[] = {
    {Main, "Main", 0, 8},         {Bgm, "Bgm", 8, 1},           {Voice, "Voice", 9, 4},   {Personal, "Personal", 13, 4},
    {PadSpk, "PadSpk", 17, 4},    {Audio3d, "Audio3d", 22, 1},  {Aux, "Aux", 23, 1},
};

const PortTypeInfo* FindPortType(u32 type) {
    for (const PortTypeInfo& info : kPortTypes) {
        if (info.type == type) {
            return &info;
        }
    }
    return nullptr;
}

struct FormatEntry {
    const char* name;
    FormatInfo info;
};
constexpr FormatEntry kFormats[] = {
    {"S16Mono", {false, 2, 1, {0}, 0}},
    {"S16Stereo", {false, 2, 2, {0, 1}, 0}},
    {"S16_8CH", {false, 2, 8, {0, 1, 2, 3, 4, 5, 6, 7}, 0}},
    {"FloatMono", {true, 4, 1, {0}, 0}},
    {"FloatStereo", {true, 4, 2, {0, 1}, 0}},
    {"Float_8CH", {true, 4, 8, {0, 1, 2, 3, 4, 5, 6, 7}, 0}},
    {"S16_8CH_Std", {false, 2, 8, {0, 1, 2, 3, 6, 7, 4, 5}, 1}},
    {"Float_8CH_Std", {true, 4, 8, {0, 1, 2, 3, 6, 7, 4, 5}, 1}},
};

constexpr const char* kAttributeNames[] = {"None", "Restricted", "MixToMain"};

struct Library {
    std::atomic<u32> initialized{0};
    std::unique_ptr<AudioOutBackend> factory;
    std::array<std::shared_ptr<PortOut>, kPortSlots> ports;
    std::shared_mutex table_lock;
    std::mutex audio_mutex;
    bool mute_in_background = false;
    bool window_focus = true;
    bool applied_mute = false;
    std::function<std::unique_ptr<AudioOutBackend>()> make_factory;

    std::mutex settings_mutex;
    AudioOutSettings settings;
};

Library& Lib() {
    static Library library;
    return library;
}

std::shared_ptr<PortOut> SlotPort(u32 slot) {
    Library& lib = Lib();
    std::shared_lock lock{lib.table_lock};
    return lib.ports[slot];
}

bool Initialized() { return Lib().initialized.load() != 0; }

u32 SlotOf(s32 handle) { return static_cast<u32>(handle) & 0xFF; }
u32 TypeOf(s32 handle) { return (static_cast<u32>(handle) >> 16) & 0xFF; }

// Step 1 of the handle check: the slot index and the fixed bits.
bool HandleShapeValid(s32 handle, const char* second_line) {
    const u32 h = static_cast<u32>(handle);
    if (SlotOf(handle) >= kPortSlots || ((h >> 24) & 0x3F) != 0x20) {
        LOG_ERROR(Lib_AudioOut, "Invalid port");
        LOG_ERROR(Lib_AudioOut, "{}", second_line);
        return false;
    }
    return true;
}

bool HandleTypeValid(s32 handle) {
    const u32 type = TypeOf(handle);
    return type <= 4 || type == 14 || type == 126 || type == 127;
}

// The full check of Close, Output, Outputs and SetVolume; 0 when the handle passes.
s32 CheckHandle(s32 handle, const char* second_line) {
    if (!HandleShapeValid(handle, second_line)) {
        return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT;
    }
    if (!HandleTypeValid(handle)) {
        LOG_ERROR(Lib_AudioOut, "Invalid port type");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE;
    }
    return 0;
}

// Called with the port mutex held, or before the port is published.
void PushVolumes(PortOut& port) {
    std::array<s32, 8> volumes = port.volume;
    if (port.type == PadSpk && port.is_mix_to_main) {
        for (s32& v : volumes) {
            v = static_cast<s32>(static_cast<s64>(v) * port.mixLevelPadSpk / 32768);
        }
    }
    if (port.impl) {
        port.impl->SetVolume(volumes);
    }
}

// Called with the audio mutex held.
void ApplyMuteLocked() {
    Library& lib = Lib();
    const bool mute = lib.mute_in_background && !lib.window_focus;
    if (mute == lib.applied_mute) {
        return;
    }
    lib.applied_mute = mute;
    for (const auto& port : lib.ports) {
        if (port && port->impl) {
            port->impl->SetMuted(mute);
        }
    }
}

// Hands a buffer that Outputs left to a grouped port to its backend. Port mutex held.
void FlushDeferred(PortOut& port) {
    if (port.deferred && port.impl) {
        Zeph::VideoTrace::Event(9, &port, 0);
        port.impl->Output(port.output_buffer.data());
        Zeph::VideoTrace::Event(10, &port, 0);
        port.deferred = false;
        port.last_output_time = Kernel::sceKernelGetProcessTime();
    }
}

} // namespace

void Configure(const AudioOutSettings& settings) {
    Library& lib = Lib();
    std::scoped_lock lock{lib.settings_mutex};
    lib.settings = settings;
}

AudioOutSettings CurrentSettings() {
    Library& lib = Lib();
    std::scoped_lock lock{lib.settings_mutex};
    return lib.settings;
}

float VolumeScale() {
    Library& lib = Lib();
    const std::atomic<s32>* volume = nullptr;
    {
        std::scoped_lock lock{lib.settings_mutex};
        volume = lib.settings.volume;
    }
    return static_cast<float>(volume ? volume->load(std::memory_order_relaxed) : 100) * 0.01f;
}

void SetBackendFactoryForTest(std::function<std::unique_ptr<AudioOutBackend>()> factory) {
    Lib().make_factory = std::move(factory);
}

s32 sceAudioOutInit() {
    LOG_TRACE(Lib_AudioOut, "called");
    Library& lib = Lib();
    u32 expected = 0;
    if (!lib.initialized.compare_exchange_strong(expected, 1)) {
        return ORBIS_AUDIO_OUT_ERROR_ALREADY_INIT;
    }
    lib.factory = lib.make_factory ? lib.make_factory() : std::make_unique<SDLAudioOut>();
    LOG_INFO(Lib_AudioOut, "Audio system initialized");
    return 0;
}

s32 sceAudioOutOpen(s32 user_id, u32 port_type, s32 index, u32 length, u32 sample_rate, u32 param) {
    const u32 format = param & 0xFF;
    const u32 attribute = (param >> 16) & 0xF;
    const PortTypeInfo* type_info = FindPortType(port_type);
    LOG_INFO(Lib_AudioOut,
             "called, user_id={}, port_type={}({}), index={}, length={}, sample_rate={}, data_format={}({}), "
             "attributes={}({})",
             user_id, port_type, type_info ? type_info->name : "", index, length, sample_rate, format,
             format < std::size(kFormats) ? kFormats[format].name : "", attribute,
             attribute < std::size(kAttributeNames) ? kAttributeNames[attribute] : "");
    Library& lib = Lib();
    if (!Initialized() || !lib.factory) {
        LOG_ERROR(Lib_AudioOut, "Audio out not initialized");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    if (length - 1 >= 2048 || (length & 0xFF) != 0) {
        LOG_ERROR(Lib_AudioOut, "Invalid size");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE;
    }
    if (((param & (1u << 17)) != 0 && port_type != Personal) || ((param & 0x70000000u) != 0 && port_type != Main)) {
        LOG_ERROR(Lib_AudioOut, "Invalid format");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT;
    }
    if (!type_info) {
        LOG_ERROR(Lib_AudioOut, "Invalid port type");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE;
    }
    if (sample_rate != 48000) {
        LOG_ERROR(Lib_AudioOut, "Invalid sample rate");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_SAMPLE_FREQ;
    }
    if (index != 0) {
        LOG_ERROR(Lib_AudioOut, "index is not valid !=0 {}", index);
    }
    if (format >= std::size(kFormats)) {
        LOG_ERROR(Lib_AudioOut, "Invalid format");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT;
    }
    if (attribute > 2) {
        LOG_ERROR(Lib_AudioOut, "Invalid format attribute");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT;
    }

    std::scoped_lock audio{lib.audio_mutex};
    u32 slot = kPortSlots;
    for (u32 s = type_info->first_slot; s < type_info->first_slot + type_info->slot_count; ++s) {
        if (!SlotPort(s)) {
            slot = s;
            break;
        }
    }
    if (slot == kPortSlots) {
        LOG_ERROR(Lib_AudioOut, "Error allocated port");
        return ORBIS_AUDIO_OUT_ERROR_PORT_FULL;
    }
    std::shared_ptr<PortOut> port;
    try {
        port = std::make_shared<PortOut>();
        port->userId = user_id;
        port->type = port_type;
        port->format_info = kFormats[format].info;
        port->sample_rate = 48000;
        port->buffer_frames = length;
        port->volume.fill(32768);
        port->mixLevelPadSpk = 8231;
        port->is_restricted = (param & (1u << 16)) != 0;
        port->is_mix_to_main = (param & (1u << 17)) != 0 || port_type == PadSpk;
        if (port->is_restricted) {
            LOG_INFO(Lib_AudioOut, "Audio port opened with RESTRICTED attribute");
        }
        if ((param & (1u << 17)) != 0) {
            LOG_INFO(Lib_AudioOut, "Audio port opened with MIX_TO_MAIN attribute");
        }
        if (port_type == PadSpk && port->is_mix_to_main) {
            LOG_INFO(Lib_AudioOut, "PADSPK routed to MAIN (mix level: {})", port->mixLevelPadSpk);
        }
        port->impl = lib.factory->Open(*port);
        if (!port->impl) {
            throw std::runtime_error("Failed to create audio backend");
        }
        port->output_buffer.resize(port->BufferSize());
        PushVolumes(*port);
        if (lib.applied_mute) {
            port->impl->SetMuted(true);
        }
        port->output_thread = std::jthread(&PortOutputLoop, port, PortClockForNewPort());
    } catch (const std::bad_alloc&) {
        return ORBIS_AUDIO_OUT_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        LOG_ERROR(Lib_AudioOut, "Failed to open audio port: {}", e.what());
        return ORBIS_AUDIO_OUT_ERROR_TRANS_EVENT;
    }
    {
        std::unique_lock lock{lib.table_lock};
        lib.ports[slot] = port;
    }
    return static_cast<s32>(0x20000000u | (port_type << 16) | slot);
}

s32 sceAudioOutClose(s32 handle) {
    LOG_INFO(Lib_AudioOut, "handle = {:#x}", handle);
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "Audio out not initialized");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    if (const s32 r = CheckHandle(handle, "Invalid port id"); r != 0) {
        return r;
    }
    Library& lib = Lib();
    const u32 slot = SlotOf(handle);
    std::scoped_lock audio{lib.audio_mutex};
    std::shared_ptr<PortOut> port;
    {
        std::unique_lock lock{lib.table_lock};
        port = std::move(lib.ports[slot]);
        lib.ports[slot].reset();
    }
    if (!port) {
        LOG_ERROR(Lib_AudioOut, "Port wasn't open {}", slot);
        return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
    }
    {
        std::scoped_lock lock{port->mutex};
        port->output_ready = false;
        port->deferred = false;
        port->closing = true;
    }
    port->Notify();
    if (port->output_thread.joinable()) {
        port->output_thread.request_stop();
        port->output_thread.join();
    }
    {
        std::scoped_lock lock{port->mutex};
        std::vector<u8>().swap(port->output_buffer);
    }
    LOG_DEBUG(Lib_AudioOut, "Closed audio port {}", slot);
    return 0;
}

s32 sceAudioOutOutput(s32 handle, const void* ptr) {
    LOG_TRACE(Lib_AudioOut, "(STUBBED) called, handle={:#x}, ptr={}", handle, ptr);
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "audio is not init");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    if (const s32 r = CheckHandle(handle, "invalid port id"); r != 0) {
        return r;
    }
    const u32 slot = SlotOf(handle);
    const std::shared_ptr<PortOut> port = SlotPort(slot);
    if (!port) {
        LOG_ERROR(Lib_AudioOut, "Port is not opened {}", slot);
        return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
    }
    s32 result = 0;
    bool closing = false;
    Zeph::VideoTrace::Event(0, port.get(), 0);
    {
        Zeph::VideoTrace::Event(3, port.get(), 0);
        std::unique_lock lock{port->mutex};
        Zeph::VideoTrace::Event(4, port.get(), 0);
        port->follower = false;
        FlushDeferred(*port);
        Zeph::VideoTrace::Event(5, port.get(), port->output_ready ? 1 : 0);
        ++port->blocked_outputs;
        port->output_cv.wait(lock, [&] { return !port->output_ready || port->closing; });
        --port->blocked_outputs;
        Zeph::VideoTrace::Event(6, port.get(), 0);
        closing = port->closing;
        if (closing) {
            LOG_DEBUG(Lib_AudioOut, "Port {} closed while waiting for drain", slot);
            result = ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
        } else if (ptr) {
            std::memcpy(port->output_buffer.data(), ptr, port->BufferSize());
            port->output_ready = true;
            result = static_cast<s32>(port->format_info.num_channels * port->buffer_frames);
        }
    }
    if (!closing) {
        port->Notify();
    }
    Zeph::VideoTrace::Event(2, nullptr, 0);
    return result;
}

s32 sceAudioOutOutputs(const OrbisAudioOutOutputParam* param, u32 num) {
    if (param) {
        LOG_TRACE(Lib_AudioOut, "(STUBBED) called, param={}, num={}", fmt::ptr(param), num);
    } else {
        LOG_TRACE(Lib_AudioOut, "(STUBBED) called, param=nullptr, num={}", num);
    }
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "audio is not init");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    if (num == 0 || num > kPortSlots) {
        LOG_ERROR(Lib_AudioOut, "ports is full");
        return ORBIS_AUDIO_OUT_ERROR_PORT_FULL;
    }
    if (!param) {
        LOG_ERROR(Lib_AudioOut, "invalid pointer");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER;
    }
    // Groups of up to eight ports need no allocation.
    struct PortList {
        std::array<std::shared_ptr<PortOut>, 8> small;
        std::vector<std::shared_ptr<PortOut>> more;
        u32 count = 0;
        void push_back(std::shared_ptr<PortOut> p) {
            if (count < small.size()) {
                small[count] = std::move(p);
            } else {
                more.push_back(std::move(p));
            }
            ++count;
        }
        bool empty() const { return count == 0; }
        const std::shared_ptr<PortOut>& front() const { return small[0]; }
        const std::shared_ptr<PortOut>& operator[](u32 i) const { return i < small.size() ? small[i] : more[i - small.size()]; }
    } ports;
    {
        Library& lib = Lib();
        std::shared_lock lock{lib.table_lock};
        for (u32 i = 0; i < num; ++i) {
            const s32 handle = param[i].handle;
            if (const s32 r = CheckHandle(handle, "invalid port id"); r != 0) {
                return r;
            }
            for (u32 j = 0; j < i; ++j) {
                if (param[j].handle == handle) {
                    LOG_ERROR(Lib_AudioOut, "Duplicate audio handles: {:#x}", handle);
                    return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT;
                }
            }
            const u32 slot = SlotOf(handle);
            if (!lib.ports[slot]) {
                LOG_ERROR(Lib_AudioOut, "Port not opened {}", slot);
                return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
            }
            if (!ports.empty() && lib.ports[slot]->buffer_frames != ports.front()->buffer_frames) {
                LOG_ERROR(Lib_AudioOut, "Invalid port size");
                return ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE;
            }
            ports.push_back(lib.ports[slot]);
        }
    }
    {
        PortOut& first = *ports.front();
        std::unique_lock lock{first.mutex};
        first.follower = false;
        FlushDeferred(first);
        first.output_cv.wait(lock, [&] { return !first.output_ready || first.closing; });
        if (first.closing) {
            LOG_DEBUG(Lib_AudioOut, "Port closed while waiting for drain");
            return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
        }
        if (param[0].ptr) {
            std::memcpy(first.output_buffer.data(), param[0].ptr, first.BufferSize());
            first.output_ready = true;
        }
    }
    ports.front()->Notify();
    for (u32 i = 1; i < num; ++i) {
        PortOut& port = *ports[i];
        std::unique_lock lock{port.mutex};
        port.output_cv.wait(lock, [&] { return !port.output_ready || port.closing; });
        if (port.closing || !port.impl) {
            LOG_DEBUG(Lib_AudioOut, "Port closed while waiting for drain");
            return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
        }
        port.follower = true;
        FlushDeferred(port);
        if (param[i].ptr) {
            std::memcpy(port.output_buffer.data(), param[i].ptr, port.BufferSize());
            port.deferred = true;
        }
    }
    return static_cast<s32>(ports.front()->buffer_frames);
}

s32 sceAudioOutSetVolume(s32 handle, s32 flag, const s32* vol) {
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "audio is not init");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    if (const s32 r = CheckHandle(handle, "invalid port_id"); r != 0) {
        return r;
    }
    if (!vol) {
        LOG_ERROR(Lib_AudioOut, "Invalid pointer");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER;
    }
    const s32 value = *vol;
    if (value > 32768) {
        LOG_ERROR(Lib_AudioOut, "Invalid volume");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_VOLUME;
    }
    const std::shared_ptr<PortOut> port = SlotPort(SlotOf(handle));
    if (!port) {
        LOG_ERROR(Lib_AudioOut, "Port not opened {}", SlotOf(handle));
        return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
    }
    std::scoped_lock lock{port->mutex};
    for (u32 bit = 0; bit < 8; ++bit) {
        if ((flag & (1 << bit)) != 0) {
            port->volume[bit] = value;
        }
    }
    PushVolumes(*port);
    return 0;
}

s32 sceAudioOutSetMixLevelPadSpk(s32 handle, s32 mixlevel) {
    LOG_DEBUG(Lib_AudioOut, "called, handle={}, mix_level={}", handle, mixlevel);
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "audio is not init");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    if (!HandleShapeValid(handle, "Invalid port_id")) {
        return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT;
    }
    if (TypeOf(handle) != PadSpk) {
        LOG_ERROR(Lib_AudioOut, "Invalid port type");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE;
    }
    if (static_cast<u32>(mixlevel) > 32768) {
        LOG_ERROR(Lib_AudioOut, "Invalid mix level");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_MIXLEVEL;
    }
    const std::shared_ptr<PortOut> port = SlotPort(SlotOf(handle));
    if (!port) {
        LOG_ERROR(Lib_AudioOut, "Port not opened");
        return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
    }
    std::scoped_lock lock{port->mutex};
    port->mixLevelPadSpk = mixlevel;
    PushVolumes(*port);
    return 0;
}

s32 sceAudioOutGetPortState(s32 handle, OrbisAudioOutPortState* state) {
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "audio is not init");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    if (!HandleShapeValid(handle, "Invalid port id")) {
        return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT;
    }
    if (!state) {
        LOG_ERROR(Lib_AudioOut, "Invalid pointer");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER;
    }
    const std::shared_ptr<PortOut> port = SlotPort(SlotOf(handle));
    if (!port) {
        LOG_ERROR(Lib_AudioOut, "Port is not open {}", SlotOf(handle));
        return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
    }
    u16 output = 1;
    u8 channel = 1;
    s16 volume = -1;
    {
        std::scoped_lock lock{port->mutex};
        switch (port->type) {
        case Main:
        case Bgm:
        case Audio3d:
            channel = port->impl ? port->impl->GetSpeakerCount() : 2;
            break;
        case Voice:
        case Personal:
            output = 64;
            break;
        case PadSpk:
            if (!port->is_mix_to_main) {
                output = 4;
                volume = 127;
            }
            break;
        case Aux:
            output = 128;
            channel = 0;
            break;
        default:
            break;
        }
    }
    // Byte 3 is the guest's own; write the fields one by one so it survives.
    auto* bytes = reinterpret_cast<u8*>(state);
    const u16 reroute = 0;
    const u64 flag = 0;
    std::memcpy(bytes + 0, &output, 2);
    std::memcpy(bytes + 2, &channel, 1);
    std::memcpy(bytes + 4, &volume, 2);
    std::memcpy(bytes + 6, &reroute, 2);
    std::memcpy(bytes + 8, &flag, 8);
    LOG_DEBUG(Lib_AudioOut, "called, handle={:#x}, state={}, output={}, channel={}, volume={}, rerouteCounter={}, flag={}",
              handle, fmt::ptr(state), output, channel, volume, 0, 0);
    return 0;
}

s32 sceAudioOutGetLastOutputTime(s32 handle, u64* output_time) {
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "audio is not init");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    if (!HandleShapeValid(handle, "Invalid port id")) {
        return ORBIS_AUDIO_OUT_ERROR_INVALID_PORT;
    }
    if (!output_time) {
        LOG_ERROR(Lib_AudioOut, "Invalid pointer");
        return ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER;
    }
    const std::shared_ptr<PortOut> port = SlotPort(SlotOf(handle));
    if (!port) {
        LOG_ERROR(Lib_AudioOut, "Port not opened {}", SlotOf(handle));
        return ORBIS_AUDIO_OUT_ERROR_NOT_OPENED;
    }
    std::scoped_lock lock{port->mutex};
    *output_time = port->last_output_time;
    return 0;
}

s32 sceAudioOutGetSystemState(void* state) {
    if (!Initialized()) {
        LOG_ERROR(Lib_AudioOut, "audio is not init");
        return ORBIS_AUDIO_OUT_ERROR_NOT_INIT;
    }
    if (!state) {
        return ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER;
    }
    std::memset(state, 0, 32);
    LOG_DEBUG(Lib_AudioOut, "called");
    return 0;
}

s32 sceAudioOutMasteringInit(u32 flags) {
    LOG_ERROR(Lib_AudioOut, "(STUBBED) called");
    return flags == 0 ? 0 : ORBIS_AUDIO_OUT_ERROR_INVALID_FLAG;
}

bool IsMuted() {
    Library& lib = Lib();
    std::scoped_lock audio{lib.audio_mutex};
    return lib.mute_in_background;
}

void SetMuteInBackground(bool mute) {
    Library& lib = Lib();
    std::scoped_lock audio{lib.audio_mutex};
    lib.mute_in_background = mute;
    ApplyMuteLocked();
}

bool IsBackgroundMutedForTest() {
    Library& lib = Lib();
    std::scoped_lock audio{lib.audio_mutex};
    return lib.mute_in_background && !lib.window_focus;
}

void SetWindowFocus(bool focused) {
    Library& lib = Lib();
    std::scoped_lock audio{lib.audio_mutex};
    lib.window_focus = focused;
    ApplyMuteLocked();
}

void ResetForTest() {
    Library& lib = Lib();
    for (u32 slot = 0; slot < kPortSlots; ++slot) {
        if (SlotPort(slot)) {
            sceAudioOutClose(static_cast<s32>(0x20000000u | slot));
        }
    }
    std::scoped_lock audio{lib.audio_mutex};
    lib.factory.reset();
    lib.initialized = 0;
    lib.mute_in_background = false;
    lib.window_focus = true;
    lib.applied_mute = false;
}

} // namespace Libraries::AudioOut
