#pragma once
// The glitch checker's tests read what the process's model raised since they last looked.
#include <vector>

#include "diagnostics/live_boom.h"

namespace TestSupport {

// The incidents raised since `seen`, which moves past them.
inline std::vector<Zeph::LiveBoom::Incident> RaisedSince(u64& seen) {
    Zeph::LiveBoom::Model& model = Zeph::LiveBoom::ProcessModel();
    std::vector<Zeph::LiveBoom::Incident> out;
    const u64 n = model.Desc().incidents.load();
    for (u64 s = seen; s < n; ++s) {
        out.push_back(model.RingRecord(static_cast<u32>(s)));
    }
    seen = n;
    return out;
}

} // namespace TestSupport
