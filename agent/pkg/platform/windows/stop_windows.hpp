#pragma once
// Between the service's control handler and the console's stop handling: one way to end a run.

namespace corvane::platform::win {

// Ends the current run as Ctrl+C does; a run that starts later ends at once.
void stop_run();
// From now on the console's log-off and shutdown events are the service manager's business:
// a service outlives the log-off of whoever is signed in.
void serving_as_service();

}  // namespace corvane::platform::win
