// An executable's program headers, a signature text and a batch of records from the input: the
// search and the batch check read only the image, and every failure is -1 or a message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "fuzz/support/byte_reader.h"
#include "game/patches/memory_patch.h"
#include "game/patches/trampoline.h"

// Builds a small image in ordinary memory, describes it with program headers from the input, then
// runs a signature search and a batch of patches over it. The image's base is the real address of
// the buffer, so the write callback can store straight to the address it receives. The input is
// consumed in a fixed order: headers, code, signature text, records. The buffer is made anew for
// each run, so no patch carries over.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzSupport::ByteReader in{data, size};
    std::vector<std::uint8_t> memory(0x2000, 0xCC);
    Zeph::Patches::PatchImage image;
    image.base = reinterpret_cast<std::uint64_t>(memory.data());
    image.image_size = memory.size();
    image.write = [](std::uint64_t address, const void* bytes, std::uint64_t n) {
        std::memmove(reinterpret_cast<void*>(address), bytes, n);
        return true;
    };
    const std::uint8_t headers = in.Take<std::uint8_t>() % 5;
    for (std::uint8_t i = 0; i < headers; ++i) {
        Core::Loader::elf_program_header p{};
        p.p_type = in.Take<std::uint8_t>() % 2 == 0 ? 1 : 0x61000010;
        p.p_flags = in.Take<std::uint8_t>();
        // Addresses and sizes are any 64-bit values, so segments may lie outside the image, and
        // their sums may wrap.
        p.p_vaddr = in.Take<std::uint64_t>();
        p.p_filesz = in.Take<std::uint64_t>();
        p.p_memsz = in.Take<std::uint64_t>();
        image.headers.push_back(p);
    }
    const std::size_t code = in.Take<std::uint16_t>() % 0x200;
    const std::size_t copy = code < in.size ? code : in.size;
    // At most 0x1FF bytes are copied, ending before 0x2FF, well inside the 0x2000-byte buffer; the
    // rest stays 0xCC.
    std::memcpy(memory.data() + 0x100, in.data, copy);
    in.data += copy;
    in.size -= copy;
    const std::size_t text_length = in.Take<std::uint8_t>();
    const std::size_t taken = text_length < in.size ? text_length : in.size;
    // The view points into the input and has no terminating NUL.
    const std::string_view text(reinterpret_cast<const char*>(in.data), taken);
    in.data += taken;
    in.size -= taken;
    (void)Zeph::Patches::FindSignature(image, text, in.Take<std::uint8_t>());

    std::vector<Zeph::Patches::MemoryPatch> records;
    const std::uint8_t count = in.Take<std::uint8_t>() % 4;
    for (std::uint8_t i = 0; i < count; ++i) {
        Zeph::Patches::MemoryPatch r;
        r.rva = in.Take<std::uint64_t>();
        const std::uint8_t n = in.Take<std::uint8_t>() % 24;
        for (std::uint8_t k = 0; k < n; ++k) {
            r.expected.push_back(in.Take<std::uint8_t>());
        }
        // An odd byte makes the replacement one longer than the expected bytes, so batches with
        // unequal lengths occur as well.
        r.replacement.assign(in.Take<std::uint8_t>() % 2 == 0 ? n : n + 1, 0x90);
        records.push_back(std::move(r));
    }
    try {
        Zeph::Patches::ApplyMemoryPatchesAt(image, records.data(), records.size(), "fuzz", 0);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
