// The demo back end as the page loads it: the base module with each
// screen's module plugged in. A screen's module depends on the base one,
// never the other way round.
import { chainInvoke, seedChain } from './chainMock';
import { addModule } from './mock';

addModule('chain', async () => chainInvoke, seedChain);

export * from './mock';
