// The checks a start makes of the resolved record before any tunnel
// listens, shared by the launcher, the daemon process and halvorinectl,
// which must refuse what a start would refuse, with the start's texts.
#pragma once

namespace halvorine {

// Log, metrics, control, drain and ticket keys settings and every tunnel's limits, PROXY
// version and (atStart) access words of currentConfig; a failure is the
// start's abort, status 2. A hand-off file given to the daemon by hand
// keeps the access words' old reading, so the daemon passes atStart false.
void CheckTunnelSettings(bool atStart);

// What the engine itself refuses when a tunnel starts, made without
// listening: the connect side's custom TLS settings and the listening
// side's TLS configuration, each failure the abort the daemon makes of it.
void CheckEngineSettings();

}  // namespace halvorine
