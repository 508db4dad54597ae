"use strict";
// The connection fields of the entry gate: mode chooser state and the relay address.
