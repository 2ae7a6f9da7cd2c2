#include "upgrade/plan.h"

#include <algorithm>

namespace mivora {

bool DeltaOffered(const DeltaIndex& index, const ManifestEntry& target) {
    return std::any_of(index.deltas.begin(), index.deltas.end(),
                       [&target](const DeltaEntry& delta) { return delta.target == target.name; });
}

bool DeltaStartsFrom(const DeltaIndex& index, const ManifestEntry& target, uint64_t size) {
    return std::any_of(index.deltas.begin(), index.deltas.end(), [&target, size](const DeltaEntry& delta) {
        return delta.target == target.name && delta.baseSize == size;
    });
}

const DeltaEntry* ChooseDelta(const DeltaIndex& index, const ManifestEntry& target, const CopyHere& copy,
                              std::string& reason) {
    if (!DeltaOffered(index, target)) {
        reason = "the delta index offers none for it";
        return nullptr;
    }
    switch (copy.state) {
        case CopyHere::State::Matches:
        case CopyHere::State::Stale: break;
        case CopyHere::State::Missing: reason = "no copy here to apply a delta to"; return nullptr;
        case CopyHere::State::Unreadable: reason = "the copy here cannot be read"; return nullptr;
    }
    if (!DeltaStartsFrom(index, target, copy.size)) {
        reason = "the copy here (" + std::to_string(copy.size) + " bytes) is no delta's base";
        return nullptr;
    }
    if (!copy.sha256) {
        reason = "the copy here cannot be read";
        return nullptr;
    }
    for (const DeltaEntry& delta : index.deltas) {
        if (delta.target == target.name && delta.baseSize == copy.size && delta.baseSha256 == *copy.sha256) {
            return &delta;
        }
    }
    reason = "the copy here (SHA-256 " + Sha256Hex(*copy.sha256) + ") is no delta's base";
    return nullptr;
}

bool LacksAny(const Manifest& manifest, const std::vector<CopyHere>& here) {
    return here.size() < manifest.files.size() || std::any_of(here.begin(), here.end(), [](const CopyHere& copy) {
               return copy.state != CopyHere::State::Matches;
           });
}

FetchPlan PlanFetch(const Manifest& manifest, const std::vector<CopyHere>& here, const DeltaIndex* index,
                    const std::string& noIndex) {
    FetchPlan plan;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const ManifestEntry& entry = manifest.files[i];
        // A name the facts leave out is lacking: nothing vouches for it.
        const CopyHere copy = i < here.size() ? here[i] : CopyHere{};
        if (copy.state == CopyHere::State::Matches) {
            ++plan.kept;
            continue;
        }
        FetchStep step{&entry, nullptr, noIndex};
        if (index) step.delta = ChooseDelta(*index, entry, copy, step.reason);
        if (step.delta) {
            step.reason.clear();
            plan.bytesToFetch += step.delta->deltaSize;
            plan.deltas.push_back(std::move(step));
        } else {
            plan.bytesToFetch += entry.size;
            plan.whole.push_back(std::move(step));
        }
    }
    return plan;
}

}  // namespace mivora
