"use strict";
// haldmereNative: the page's only way to the program, the start-up sequence, window drags and the records import.
