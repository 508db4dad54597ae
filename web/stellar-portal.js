"use strict";
// The room-entry animation: stages of the portal while a room card is checked and the room opens.
