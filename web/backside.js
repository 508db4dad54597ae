"use strict";
// The maker letter and the feedback sheet behind the corner of the window.
