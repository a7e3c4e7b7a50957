#pragma once

namespace kvn {

// The release number: shown as "Version: v12" and sent by the update check.
inline constexpr int version = 12;

// The application object's identifier; the storage folder is named after it.
inline constexpr const char* appID = "Korvane Zovo";

// Application metadata registered with the toolkit.
inline constexpr const char* metadataID = "com.korvane.veru";
inline constexpr const char* metadataName = "Korvane Zovo";
inline constexpr const char* metadataVersion = "12";
inline constexpr int metadataBuild = 1;
inline constexpr const char* metadataIcon = "appicon-256x256.png";

// The name of this platform's image on the update service.
inline constexpr const char* updateImageName = "KVN-VERU-APP-MAC";

}  // namespace kvn
