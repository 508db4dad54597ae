"use strict";
// MorvelPanelMotion: the one easing curve and frame loop every panel animation of the page uses.
