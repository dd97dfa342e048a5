#pragma once

// A time budget per input that grows with the input's size: a cost linear in
// the size stays far below it, one that grows faster (a quadratic step, a
// lookup per ancestor) passes it at the sizes the launcher accepts. CPU time
// of this thread, so that other work on the machine counts little. The
// figure per byte covers the sanitizers' cost on the worst linear input
// (hundreds of thousands of short lines: about 20 µs a byte measured).

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace keelstart::fuzz {

class Budget
{
public:
    explicit Budget(std::size_t bytes) : m_limit(1.0 + 50e-6 * double(bytes)), m_bytes(bytes), m_start(now()) {}

    // Aborts, as a finding, when the work since the start took longer.
    void check() const
    {
        const double spent = now() - m_start;
        if (spent > m_limit) {
            std::fprintf(stderr, "%.1f s of CPU for %zu bytes: more than linear (budget %.1f s)\n", spent, m_bytes,
                         m_limit);
            std::abort();
        }
    }

private:
    static double now()
    {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    }

    double m_limit;
    std::size_t m_bytes;
    double m_start;
};

} // namespace keelstart::fuzz
