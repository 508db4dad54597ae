"use strict";
// MorvelMessageTimes: the time labels of message rows and their refresh.
