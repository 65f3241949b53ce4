// What the device service (zv4471d) and its clients (zv4471ctl, the PAM module) agree on:
// the service's names on the bus and the id that stands for every user.
#pragma once

namespace zv4471 {

inline constexpr char kBusName[] = "com.zezovavaro.fprint.zv4471";
inline constexpr char kObjectPath[] = "/com/zezovavaro/fprint/zv4471";
inline constexpr char kInterfaceName[] = "com.zezovavaro.fprint.zv4471";

// The id that claims the sensor for every user (verification over all stored fingers) and
// lists every user's fingers.
inline constexpr char kAllUsersId[] = "00000000-0000-0000-0000-000000000000";

}  // namespace zv4471
