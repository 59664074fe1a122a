/*
 * Builds the lookup tables of the audio code: one fixed set for resampling and pitch, and one set
 * of envelope times per output rate. The rate sets are shared through a counted list, so each
 * acquire() needs a matching release() for the same rate, and the last release frees the set.
 */
#include "loopslice/core/DspTables.h"

#include <cmath>
#include <memory>
#include <mutex>

namespace qlx {

namespace {

struct SharedTables {
    float interpolation[1536];
    int32_t pitch[19200];

    SharedTables()
    {
        const double pi = 3.14159265358979323846;
        // Index n is phase + 256 x tap: six taps of a Hamming-windowed sinc, spanning -3 to just
        // under 3 frames.
        for (int n = 0; n < 1536; ++n) {
            const double w = 0.54 - 0.46 * std::cos(2.0 * pi * n / 1536.0);
            const double x = (n - 768) / 256.0;
            const double sinc = n == 768 ? 1.0 : std::sin(pi * x) / (pi * x);
            interpolation[n] = float(w * sinc);
        }
        interpolation[768] = 1.0f;
        interpolation[0] = 0.0f;
        for (int p = 0; p < 256; ++p) {
            float s = 0.0f;
            for (int k = 0; k < 6; ++k)
                s += interpolation[p + 256 * k];
            // Spreads the error over the six taps so that each phase sums to 1 and a constant
            // signal keeps its level: a sum of 0.994 adds 0.001 to each.
            const float add = (1.0f - s) / 6.0f;
            for (int k = 0; k < 6; ++k)
                interpolation[p + 256 * k] += add;
        }
        const double a = std::pow(2.0, 1.0 / 1200.0);
        // Makes entry kPitchTableOffset 16384, a ratio of 1 in 14-bit fixed point; 1200 entries
        // higher is 32768, an octave up.
        const double scale = 16384.0 / std::pow(a, kPitchTableOffset);
        for (int i = 0; i < 19200; ++i)
            pitch[i] = int32_t(std::trunc(std::pow(a, i) * scale + 0.5));
    }
};

const SharedTables& shared()
{
    static const SharedTables tables; // built once, by the first user
    return tables;
}

} // namespace

const float* CDSPTables::interpolationTable()
{
    return shared().interpolation;
}
const int32_t* CDSPTables::pitchTable()
{
    return shared().pitch;
}

CDSPTables::CDSPTables(int32_t rate)
    : rate_(rate)
    , times_(1024)
    , increments_(1024)
    , decays_(1024)
{
    shared();
    const float blockMs = float(1000.0 / (double(rate) * 0.015625));
    for (int i = 0; i < 1024; ++i) {
        const double t = std::pow(1.1, i * 0.0009765625 * 100.0) * 4.0 - 3.9;
        times_[size_t(i)] = float(t);
        // Envelope share per 64-frame block: 10 ms at 44100 gives about 0.145. The decay factor
        // below brings the level to a quarter over the same time.
        increments_[size_t(i)] = float(1.0 / (t / double(blockMs)));
        decays_[size_t(i)] = float(std::pow(0.25, double(increments_[size_t(i)])));
    }
    // The top setting holds its level instead of decaying.
    decays_[1023] = 1.0f;
}

CDSPTablesCache::~CDSPTablesCache()
{
    for (CDSPTables* t : tables_)
        delete t;
}

CDSPTables* CDSPTablesCache::acquire(int32_t rate)
{
    CDSPTables* t = find(rate);
    if (!t) {
        auto fresh = std::make_unique<CDSPTables>(rate);
        // fresh still owns the table here, so a throwing pushBack leaks nothing.
        tables_.pushBack(fresh.get());
        t = fresh.release();
    }
    ++t->referenceCount;
    return t;
}

CDSPTables* CDSPTablesCache::find(int32_t rate) const
{
    for (CDSPTables* t : tables_)
        if (t->rate() == rate)
            return t;
    return nullptr;
}

void CDSPTablesCache::release(int32_t rate)
{
    for (auto it = tables_.begin(); it != tables_.end(); ++it) {
        if ((*it)->rate() != rate)
            continue;
        if (--(*it)->referenceCount <= 0) {
            delete *it;
            tables_.erase(it);
        }
        return;
    }
}

CDSPTablesCache& CDSPTablesCache::instance()
{
    static CDSPTablesCache cache; // lives until the library is unloaded
    return cache;
}

} // namespace qlx
