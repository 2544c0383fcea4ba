// The demo back end as the page loads it: the base module with each
// screen's module plugged in. A screen's module depends on the base one,
// never the other way round.
import { chainInvoke, seedChain } from './chainMock';
import { combineInvoke, seedCombine } from './combineMock';
import { downloadInvoke, seedDownloads } from './downloadMock';
import { addModule } from './mock';
import { splitInvoke } from './splitMock';

addModule('chain', async () => chainInvoke, seedChain);
addModule('download', async () => downloadInvoke, seedDownloads);
addModule('combine', async () => combineInvoke, seedCombine);
addModule('split', async () => splitInvoke);

export * from './mock';
