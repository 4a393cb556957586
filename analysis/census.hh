#ifndef FERET_ANALYSIS_CENSUS_HH
#define FERET_ANALYSIS_CENSUS_HH

#include "voro++.hh"

/**
 * Number of particles held by the container whose cell is empty: cut away
 * entirely by neighbouring particles' radical planes, the box or the
 * container's walls. Walks blocks, then slots; changes no particle.
 */
int empty_cells(voro::container_poly& con);

#endif
