// The pure rules of primary-hub selection and the dead marks.
#include "internal/agent/direct/tunnel_rtt.h"
#include "internal/agent/hubs/hub_select.h"
#include "internal/base/saturate.h"

namespace drovantis::agent {

bool sampleInto(std::vector<double>& samples, double rtt, int64_t window) {
  if (rtt <= 0) return false;
  // A window of 0 or less becomes 1, so each positive sample fills it at once.
  const size_t w = window > 0 ? static_cast<size_t>(window) : 1;
  samples.push_back(rtt);
  // Drops the oldest samples: with a window of 3, adding 30 to 10, 12, 11 leaves 12, 11, 30. It
  // also trims several at once after the window has been made smaller.
  if (samples.size() > w) samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(w));
  return samples.size() == w;
}

bool degradedStep(const std::vector<double>& samples, rttJudge& j, const ExitParams& ep) {
  const double med = medianFloat(samples);
  if (j.baseline == 0) {
    j.baseline = med;
    return false;
  }
  // Both limits must be exceeded. With baseline 20, Factor 2 and FloorMs 50, a median of 45 passes
  // 40 but not the floor, so it ends the bad run.
  if (med > j.baseline * ep.Factor && med > ep.FloorMs) {
    if (++j.badRuns >= ep.K) {
      j.badRuns = 0;
      return true;
    }
    return false;
  }
  j.badRuns = 0;
  return false;
}

bool hubPeerDead(int64_t lastOK, int64_t hs, int64_t now, int64_t bfdWindowS, int64_t graceS) {
  // A fresh handshake outweighs quiet BFD: a last reply 10 seconds ago with a window of 5 is not
  // dead while the handshake is within grace.
  const bool hsStale = hs <= 0 || now - hs > graceS;
  if (lastOK > 0) return now - lastOK > bfdWindowS && hsStale;
  return hs > 0 && now - hs > graceS;
}

bool bfdQuiet(int64_t lastOKNs, int64_t nowNs, int64_t intervalMS, int64_t loss) {
  if (intervalMS <= 0) intervalMS = 1000;
  if (loss <= 0) loss = 3;
  // With the defaults the limit is 3,000,000,000 ns, and exactly 3 seconds is not yet quiet.
  return base::SubSat(nowNs, lastOKNs) > base::MulSat(base::MulSat(intervalMS, loss), 1'000'000);
}

void markHubDead(SpokeProfile& p, const std::string& name, int64_t now) { p.hubDeadUntil[name] = now + hubDeadTTL; }

void clearHubDead(SpokeProfile& p, const std::string& name) { p.hubDeadUntil.erase(name); }

bool hubIsDead(const SpokeProfile& p, const std::string& name, int64_t now) {
  auto it = p.hubDeadUntil.find(name);
  // The end is exclusive: a mark set at 100 holds through 129 and has lapsed at 130, though its
  // entry stays in the map.
  return it != p.hubDeadUntil.end() && now < it->second;
}

bool hubSampleRtt(SpokeProfile& p, double rtt) { return sampleInto(p.hubSamples, rtt, params(p).ep.Window); }

bool hubDegraded(SpokeProfile& p) {
  // The judge works on a copy; baseline and run count must be written back, or each call would
  // start over.
  rttJudge j{p.hubBaseline, p.hubBadRuns};
  const bool bad = degradedStep(p.hubSamples, j, params(p).ep);
  p.hubBaseline = j.baseline;
  p.hubBadRuns = j.badRuns;
  return bad;
}

}  // namespace drovantis::agent
