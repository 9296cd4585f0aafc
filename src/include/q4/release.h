// The release label and date of this build, one text for every place that shows them: the
// monitor's label (MPCB 0x3204, the core file's label section, the system identification), the
// error log's record label and the boot's banner.
#pragma once

#define Q4_RELEASE_LABEL "10.3.2.M2"
#define Q4_RELEASE_DATE "08 Jul 2020"
