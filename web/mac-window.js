"use strict";
// The window frame: places the drag band's spans and follows the sidebar toggle.
