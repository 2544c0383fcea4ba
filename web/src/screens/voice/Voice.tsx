export function Voice(_p: { dragging: boolean }) { return null; }
