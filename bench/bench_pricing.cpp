// Pricing hot paths: the IV solve, a whole calendar (two solves) and a chart's
// 300-point P/L curve. The textbook Newton loop (full price and vega each step)
// runs alongside as the baseline the lean solver is measured against.
#include "core/pricing.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

using namespace kestrive;

// Spot equals strike, so the solvers work at the money, with 30 days expressed in years.
constexpr double S = 100.0;
constexpr double K = 100.0;
constexpr double T1 = 30 / 365.0;

// Newton's method from a volatility of 0.5: each step divides the price error by vega. It stops
// once the price is within 1e-5, after 100 steps at the latest, and returns at least 0.001.
double textbook_implied_vol(double target, double s, double k, double t, double r)
{
    double sigma = 0.5;
    for (int i = 0; i < 100; ++i) {
        const double diff = target - bs_price(s, k, t, r, sigma);
        if (std::fabs(diff) < 1e-5)
            break;
        const double d1 = (std::log(s / k) + (r + 0.5 * sigma * sigma) * t) / (sigma * std::sqrt(t));
        const double vega = s * norm_pdf(d1) * std::sqrt(t);
        // With vega near zero the division below would throw sigma far off, so the loop keeps the
        // last value.
        if (vega < 1e-4)
            break;
        sigma += diff / vega;
    }
    return std::max(sigma, 0.001);
}

void BM_implied_vol_textbook(benchmark::State& state)
{
    double target = 3.10;
    for (auto _ : state) {
        // Makes the compiler treat target as changed on each pass; otherwise it could solve once
        // and reuse the answer.
        benchmark::DoNotOptimize(target);
        benchmark::DoNotOptimize(textbook_implied_vol(target, S, K, T1, RISK_FREE_RATE));
    }
}
BENCHMARK(BM_implied_vol_textbook);

void BM_calc_implied_vol(benchmark::State& state)
{
    double target = 3.10;
    for (auto _ : state) {
        benchmark::DoNotOptimize(target);
        benchmark::DoNotOptimize(calc_implied_vol(target, S, K, T1));
    }
}
BENCHMARK(BM_calc_implied_vol);

void BM_solve_calendar(benchmark::State& state)
{
    double f_bid = 3.00;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f_bid);
        benchmark::DoNotOptimize(solve_calendar(S, K, 30, 60, f_bid, 3.20, 3.60, 3.80, "Midpoint"));
    }
}
BENCHMARK(BM_solve_calendar);

void BM_pl_curve_300(benchmark::State& state)
{
    std::vector<double> grid(300);
    // Even spacing from 70 (i = 0) to 130 (i = 299), with the strike of 100 in the middle.
    for (std::size_t i = 0; i < grid.size(); ++i)
        grid[i] = 70.0 + 60.0 * static_cast<double>(i) / 299.0;
    for (auto _ : state) {
        auto pl = pl_curve(grid, K, 30 / 365.0, 0.2086, 3.70, 3.10);
        benchmark::DoNotOptimize(pl.data());
        // Forces the curve's values to be written to memory, so the work of filling them is not
        // optimised away.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_pl_curve_300);

} // namespace

BENCHMARK_MAIN();
