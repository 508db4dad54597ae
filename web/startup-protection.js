"use strict";
// The protection panel of the start-up screen: explains the keychain prompt and offers the switch to basic protection.
