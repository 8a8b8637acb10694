// Video filter editor: the filters of the selected source.


export function onFilterKindChange() {}
export function renderFilterList() {}
export async function addSourceFilter() {}
export async function applyFilterEdit() {}
export async function removeFilter() {}
export async function setFilterEnabled() {}
