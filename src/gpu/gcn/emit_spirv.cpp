// The translation entry: an analysed program to an optimised SPIR-V module, or one error text.
#include <chrono>

#include <spirv-tools/libspirv.hpp>
#include <spirv-tools/optimizer.hpp>

#include "gpu/gcn/emitter.h"
#include "gpu/guest_memory/piece_hash/piece_hash.h"

namespace Gcn {

namespace {

// Checks the analysis, has an Emitter build the module, runs SPIRV-Tools over it and hands the
// words out only on success. Each failure returns false with one text: the analysis's, the
// emitter's or the validator's. The optimiser validates its input before the first pass, so a
// successful run needs no second check, while a failed one leads to a separate validation that
// decides whether the unoptimised module is kept. Optimiser time adds up per thread and is not
// reset, so one translation's share is the difference of two readings.
thread_local u64 optimiserNs = 0;

// Adds the scope's time to the calling thread's optimiser total.
struct OptimiserClock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~OptimiserClock() {
        optimiserNs += static_cast<u64>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    }
};

// Runs the optimiser; false leaves `words` as it was. `message` receives the first diagnostic.
bool Optimise(Words& words, bool performance, std::string& message) {
    // As the first local it is destroyed last, so both returns are timed, optimiser setup
    // included.
    const OptimiserClock clock;
    spvtools::Optimizer optimizer(SPV_ENV_VULKAN_1_3);
    optimizer.SetMessageConsumer([&message](spv_message_level_t, const char*, const spv_position_t&, const char* text) {
        if (message.empty() && text != nullptr) {
            message = text;
        }
    });
    if (performance) {
        optimizer.RegisterPerformancePasses();
    } else {
        // Constant-index access chains become whole loads and stores first, so that the load and
        // store eliminations and the SSA rewrite can remove the register variables; the dead-code
        // pass then sweeps up what they leave.
        optimizer.RegisterPass(spvtools::CreateLocalAccessChainConvertPass())
            .RegisterPass(spvtools::CreateLocalSingleBlockLoadStoreElimPass())
            .RegisterPass(spvtools::CreateLocalSingleStoreElimPass())
            .RegisterPass(spvtools::CreateSSARewritePass())
            .RegisterPass(spvtools::CreateAggressiveDCEPass(false, false));
    }
    spvtools::ValidatorOptions validatorOptions;
    validatorOptions.SetScalarBlockLayout(true);
    // Friendly names only name ids in messages; making them costs the validator a third of its time.
    validatorOptions.SetFriendlyNames(false);
    spvtools::OptimizerOptions options;
    options.set_run_validator(true);
    options.set_validator_options(validatorOptions);
    Words out;
    // The result goes to a separate vector, because after a failure EmitSpirv still needs the
    // unoptimised words.
    if (!optimizer.Run(words.data(), words.size(), &out, options)) {
        return false;
    }
    words = std::move(out);
    return true;
}

bool Validates(const Words& words, std::string& message) {
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    tools.SetMessageConsumer([&message](spv_message_level_t, const char*, const spv_position_t&, const char* text) {
        if (message.empty() && text != nullptr) {
            message = text;
        }
    });
    spvtools::ValidatorOptions options;
    // Must match the options in Optimise, or the two validations could judge one module
    // differently.
    options.SetScalarBlockLayout(true);
    options.SetFriendlyNames(false);
    return tools.Validate(words.data(), words.size(), options);
}

} // namespace

u64 ThreadOptimiserNs() {
    return optimiserNs;
}

bool EmitSpirv(const Analysis& analysis, const Input& input, std::span<const SlotSpec> slots, Words& words,
               u64& exportMask, std::string& error, bool performance) {
    if (!analysis.error.empty()) {
        error = analysis.error;
        return false;
    }
    // The Emitter's constructor dereferences the program, so this test has to come before it.
    if (!analysis.program) {
        error = "no program";
        return false;
    }
    Emitter emitter(analysis, input, slots);
    emitter.codeHash = Zeph::PieceHash::Hash64(input.code.data(), input.code.size_bytes());
    emitter.recognised = RecogniseShader(static_cast<Stage>(input.stage), emitter.codeHash,
                                         Zeph::PieceHash::SelectImplementation());
    emitter.DeclareStandard();
    if (emitter.pixel) {
        const DepthResolve found = FindDepthResolve(*analysis.program);
        if (found.resource >= 0 && static_cast<size_t>(found.resource) < slots.size()) {
            const SlotSpec& slot = slots[static_cast<size_t>(found.resource)];
            // A pattern found in the program counts only if its slot also fits; otherwise
            // depthResolve keeps its default.
            if (slot.dim == 6 && slot.numClass == 0 && slot.depthResolve == 1) {
                emitter.depthResolve = found;
            }
        }
    }
    exportMask = 0;
    Words module;
    const bool built = emitter.BuildModule(module, exportMask);
    // SetError records the first text without stopping the build, so a finished module can still
    // be a failed one.
    if (!built || !emitter.error.empty()) {
        error = emitter.error.empty() ? "emit failed" : emitter.error;
        return false;
    }
    std::string message;
    if (!Optimise(module, performance, message)) {
        // A module the validator refuses must not reach the driver; any other optimiser failure
        // leaves a valid module that works unoptimised.
        std::string reason;
        if (!Validates(module, reason)) {
            error = "invalid module: " + (reason.empty() ? message : reason);
            exportMask = 0;
            return false;
        }
    }
    words = std::move(module);
    return true;
}

} // namespace Gcn
