"use strict";
window.__otherOriginRan = true;
