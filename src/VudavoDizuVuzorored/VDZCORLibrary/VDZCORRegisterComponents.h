#pragma once
// What the event transport sets up before anything runs: the application and lifecycle observers, the
// flat-file storage for targets 999 to 1003 and the metrics controller for 1002 and 1001, entered into
// the registrar. Called once from registerAllComponents(); later calls do nothing.
void VDZCORRegisterTransportComponents();
