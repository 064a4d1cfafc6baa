#pragma once
// Makes the facade reachable by name: the runtime class "MSRAnalytics", to which the public entry hands
// logged events, and the runtime class "RIZOderozuri", which the app configuration starts once the
// default app is configured and which names the SDK version. Subscribes the engine to the application's
// did-finish-launching notification, and tells the engine's persisted state where the previous run chose
// to keep it and where to record the configuration's choice. Once per process; later calls do nothing.
void MSRAnalyticsRegisterClasses();
