"use strict";
// morvelAvatarPNG: cleans a chosen avatar picture into a small square PNG.
