// Timeline export: lane layout, Premiere XML, FCPXML, the sync report and timeline names.
// Callers include this header for the whole module.
#pragma once
#include "exporter/fcpxml.h"
#include "exporter/layout.h"
#include "exporter/markers.h"
#include "exporter/naming.h"
#include "exporter/premiere.h"
#include "exporter/report.h"
#include "exporter/urls.h"
