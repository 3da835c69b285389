#include <benchmark/benchmark.h>

#include "quorel/core/health/strength.hpp"

// The health report rates every login, so one rating must stay well under a millisecond.

static void BM_StrengthRate12(benchmark::State& state) {
  const char* password = "Gatto!Nero42";
  for (auto _ : state) benchmark::DoNotOptimize(quorel::core::health::strength_rate(password));
}
BENCHMARK(BM_StrengthRate12)->Unit(benchmark::kMicrosecond);

static void BM_StrengthRate100(benchmark::State& state) {
  // Words, l33t symbols of every kind, digits, a date and a keyboard walk: most matchers have work.
  const char* password =
      "c0rrect-H0rse_b4tt3ry$staple|1990-07-14|qwertyuiop!@#(){}[]<>%+7Marco.Rossi2o24zxcvbnm,./ASDFghjk";
  for (auto _ : state) benchmark::DoNotOptimize(quorel::core::health::strength_rate(password));
}
BENCHMARK(BM_StrengthRate100)->Unit(benchmark::kMicrosecond);

static void BM_StrengthRate100Random(benchmark::State& state) {
  // A generated password with symbols: no long matches, the widest search.
  const char* password =
      "T7$k9@Lp2#Qz8!Wm4%Rb6^Yc1&Nd5*Hf3(Gj0)Vs7_Xa2+Ue9=Io4[Pl8]Ok1{Mj6}Nh3|Bg5;Cf0:Dx7,Ey2.Fz9<Aw4>Qv1?Ru";
  for (auto _ : state) benchmark::DoNotOptimize(quorel::core::health::strength_rate(password));
}
BENCHMARK(BM_StrengthRate100Random)->Unit(benchmark::kMicrosecond);
