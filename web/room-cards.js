"use strict";
// morvelRoomCards: draws room cards and reads a room code back from a card picture.
