#pragma once
// Whether the application is active, as the screen-view reporter last saw it.
bool MSRIsAppActive();
