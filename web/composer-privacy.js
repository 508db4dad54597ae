"use strict";
// MorvelComposerPrivacy: masks a draft on screen except around the caret.
