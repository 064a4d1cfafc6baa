#pragma once
// The one place where the telemetry components register themselves with the object runtime and the app
// configuration before anything runs: called once at the top of main() (and by tests that need the
// registrations). Later calls do nothing.
void registerAllComponents();
