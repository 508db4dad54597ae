"use strict";
// morvelAvatarCrop: the drag and zoom cropper of a chosen avatar picture.
