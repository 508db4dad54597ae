"use strict";
// The side panel: opening, resizing and the window metrics around it.
